// The "Favoritos" and "Histórico" sections. Their lists and panes arrive with
// the favourites view; until then each section says so.
'use strict';

function favSidebar(list) {
  if (state.sidebarSig === 'fav') return;
  state.sidebarSig = 'fav';
  list.replaceChildren();
}

function favFoot(foot) {
  foot.replaceChildren();
}

function favView() {
  return {
    sig: 'pendente',
    build: function () {
      return emptyState('Favoritos', 'Os esquemas salvos ainda não estão disponíveis nesta versão.', 'star');
    },
  };
}

function histSidebar(list) {
  if (state.sidebarSig === 'hist') return;
  state.sidebarSig = 'hist';
  list.replaceChildren();
}

function histFoot(foot) {
  foot.replaceChildren();
}

function histView() {
  return {
    sig: 'pendente',
    build: function () {
      return emptyState('Histórico', 'O histórico ainda não está disponível nesta versão.', 'clock');
    },
  };
}
