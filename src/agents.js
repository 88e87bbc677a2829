// The "Agentes" section. Automations arrive with their own view; until then the
// list is empty and the section says so.
'use strict';

const ag = { view: { agents: [], runs: [] } };

function agentsSidebar(list) {
  if (state.sidebarSig === 'agents') return;
  state.sidebarSig = 'agents';
  list.replaceChildren();
}

function agentsFoot(foot) {
  foot.replaceChildren();
}

function agentsView() {
  return {
    sig: 'pendente',
    build: function () {
      return emptyState('Agentes', 'As automações ainda não estão disponíveis nesta versão.', 'share');
    },
  };
}
