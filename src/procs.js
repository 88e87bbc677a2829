// The "Ao vivo" section: category chips and the running process groups. The
// list and its pane arrive with the process view; until then the section says so.
'use strict';

const FILTERS = [
  { id: 'dev', label: 'Dev' },
  { id: 'db', label: 'Bancos' },
  { id: 'idle', label: 'Sem porta' },
  { id: 'other', label: 'Outros' },
  { id: 'all', label: 'Todos' },
];

function inCategory(filter, entry) {
  if (filter === 'all') return true;
  if (filter === 'other') return entry.category === 'other' || entry.category === 'infra';
  return entry.category === filter;
}

function liveSidebar(list) {
  if (state.sidebarSig === 'live') return;
  state.sidebarSig = 'live';
  list.replaceChildren();
}

function liveFoot(foot) {
  foot.replaceChildren();
}

function liveView() {
  return {
    sig: 'pendente',
    build: function () {
      return emptyState('Ao vivo', 'A lista de processos ainda não está disponível nesta versão.', 'terminal');
    },
  };
}
