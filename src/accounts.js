// The "Contas" section of the settings. Connecting accounts arrives with the
// deploy accounts; until then the buttons stay off and the section reports what
// the core says.
'use strict';

for (const id of ['accountAdd-supabase', 'accountAdd-vercel']) {
  $(id).disabled = true;
}

function accountsLoad() {
  return invoke('accounts_list').then(function () {
    setText($('accountsHint'), 'As contas ainda não estão disponíveis nesta versão.');
  }, function (e) {
    setText($('accountsHint'), notYet(e) ? 'As contas ainda não estão disponíveis nesta versão.' : 'Erro: ' + e);
  });
}
