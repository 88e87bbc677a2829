// The chat view. Chats arrive with the chat sessions; until then no chat opens
// and the hooks the controller calls do nothing.
'use strict';

// The key that names a chat, formed as the native side forms it: "dir:" and
// the folder for Claude Code, the kind, ":dir:" and the folder for the others.
function chatKey(provider, cwd) {
  const kind = provider || 'claude';
  return (kind === 'claude' ? '' : kind + ':') + 'dir:' + norm(cwd);
}

function openChatObj() {
  return null;
}

function atEnd(chat) {
  const log = chat && chat.log;
  if (!log) return true;
  return log.scrollHeight - log.scrollTop - log.clientHeight < 80;
}

function leaveChat() {
  if (!state.chat) return;
  const key = state.chat;
  state.chat = null;
  state.paneSig = '';
  invoke('chat_leave', { key: key }).catch(function () {});
}

function chatView() {
  return {
    sig: 'chat:' + state.chat,
    build: function () {
      return emptyState('Chat', 'Os chats ainda não estão disponíveis nesta versão.', 'chat');
    },
  };
}

// Lines of chats not opened in this page are ignored, and none opens yet.
function onChatEvent() {}

// Files dropped with no chat composer on screen go nowhere.
function onDrag() {}
