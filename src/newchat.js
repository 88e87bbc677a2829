// The conversations window and the "Chats" section. Both arrive with the chat
// sessions; until then the list is empty and the section says so.
'use strict';

const convo = { list: [] };

function chatsGroups() {
  return [];
}

function chatsSidebar(list) {
  if (state.sidebarSig === 'chats') return;
  state.sidebarSig = 'chats';
  list.replaceChildren();
}

function chatsFoot(foot) {
  foot.replaceChildren();
}

function chatsView() {
  return {
    sig: 'pendente',
    build: function () {
      return emptyState('Chats', 'As conversas ainda não estão disponíveis nesta versão.', 'chat');
    },
  };
}

$('newChat').addEventListener('click', function () {
  toast('As conversas ainda não estão disponíveis nesta versão.');
});
