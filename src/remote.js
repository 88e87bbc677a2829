// The "Acesso remoto" section of the settings. Its controls arrive with remote
// access; until then they stay off and the section reports what the core says.
'use strict';

for (const id of ['optRemote', 'remoteRelay', 'remotePair', 'pushTest']) {
  $(id).disabled = true;
}

function remoteLoad() {
  return invoke('remote_status').then(function () {
    setText($('remoteHint'), 'O acesso remoto ainda não está disponível nesta versão.');
  }, function (e) {
    setText($('remoteHint'), notYet(e) ? 'O acesso remoto ainda não está disponível nesta versão.' : 'Erro: ' + e);
  });
}
