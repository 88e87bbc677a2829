// The "Contas conectadas" section of the settings: Supabase and Vercel
// accounts connected with an access token, refreshed and disconnected. The
// token only passes through the form on its way to the core.
'use strict';

const ACCOUNT_KINDS = {
  supabase: {
    name: 'Supabase',
    tokens: 'https://supabase.com/dashboard/account/tokens',
    hint: 'Em Account → Access Tokens, gere um token e cole aqui.',
  },
  vercel: {
    name: 'Vercel',
    tokens: 'https://vercel.com/account/tokens',
    hint: 'Em Account Settings → Tokens, crie um token com acesso aos times que quiser usar e cole aqui.',
  },
};

// The kind being connected, or null.
let accountKind = null;

function accountCountText(n) {
  if (n === 0) return 'Nenhuma conta conectada';
  return n === 1 ? '1 conta conectada' : n + ' contas conectadas';
}

function accountSummary(a) {
  const sample = a.sample || [];
  let text = a.projects + (a.projects === 1 ? ' projeto' : ' projetos');
  if (sample.length) text += ': ' + sample.join(', ');
  if (a.projects > sample.length) text += '…';
  return text;
}

function accountsHint(text, bad) {
  const el = $('accountsHint');
  setText(el, text || '');
  el.classList.toggle('bad', !!bad);
}

function accountsDraw(list) {
  for (const kind of Object.keys(ACCOUNT_KINDS)) {
    const mine = (list || []).filter(function (a) { return a.kind === kind; });
    setText($('accountsCount-' + kind), accountCountText(mine.length));
    $('accountsRows-' + kind).replaceChildren.apply($('accountsRows-' + kind), mine.map(accountRow));
  }
}

function accountRow(a) {
  const names = (a.sample || []).join(', ');
  return h('div', { class: 'row account-row', 'data-id': a.id }, [
    h('div', { class: 'row-text', title: names || null }, [
      h('span', { class: 'row-title' }, a.label),
      h('span', { class: 'row-sub' }, accountSummary(a)),
    ]),
    btn('Atualizar ' + a.label, {
      icon: 'search', cls: 'round ghost small', title: 'Buscar os projetos de novo',
      onclick: function () { accountRefresh(a); },
    }),
    btn('Desconectar ' + a.label, {
      icon: 'trash', cls: 'round ghost small', title: 'Desconectar esta conta',
      onclick: function () { accountRemove(a); },
    }),
  ]);
}

// A command that answers the list: the blocks are redrawn, and a success may
// leave a sentence in the hint line.
function accountsCall(name, args, done) {
  return invoke(name, args).then(function (list) {
    accountsDraw(list);
    accountsHint(done || '');
    return true;
  }, function (e) {
    accountsHint('Não deu: ' + e + '.', true);
    return false;
  });
}

function accountsLoad() {
  return invoke('accounts_list').then(accountsDraw, function (e) {
    accountsHint('Não deu: ' + e + '.', true);
  });
}

function accountRefresh(a) {
  return accountsCall('accounts_refresh', { id: a.id }, 'Projetos atualizados.');
}

async function accountRemove(a) {
  const name = (ACCOUNT_KINDS[a.kind] || { name: a.kind }).name;
  const ok = await confirmDialog({
    title: 'Desconectar ' + name + ' “' + a.label + '”?',
    note: 'O token é apagado deste PC e os assistentes deixam de usar esta conta. A conta em si continua como está.',
    okLabel: 'Desconectar',
    danger: true,
  });
  if (!ok) return false;
  return accountsCall('accounts_remove', { id: a.id }, 'Conta desconectada.');
}

// The hint line sits in the open form, next to the fields it speaks of (a
// refused token is read where it was typed), and goes back above the list
// when the form closes.
const accountsHintHome = (function () {
  const el = $('accountsHint');
  const mark = document.createComment('accountsHint');
  el.before(mark);
  return mark;
})();

function accountsHintTo(inForm) {
  const el = $('accountsHint');
  if (inForm) $('accountFormHint').after(el);
  else accountsHintHome.after(el);
}

function accountOpenForm(kind) {
  const k = ACCOUNT_KINDS[kind];
  const form = $('accountForm');
  accountKind = kind;
  $('accountsRows-' + kind).closest('.svc').after(form);
  accountsHintTo(true);
  setText($('accountFormTitle'), 'Nome para esta conta do ' + k.name);
  setText($('accountFormHint'), k.hint);
  $('accountLabel').value = '';
  $('accountToken').value = '';
  $('accountSave').disabled = false;
  accountsHint('');
  form.hidden = false;
  $('accountLabel').focus();
}

function accountCloseForm() {
  accountKind = null;
  $('accountForm').hidden = true;
  accountsHintTo(false);
  $('accountLabel').value = '';
  $('accountToken').value = '';
  accountsHint('');
}

async function accountConnect() {
  const kind = accountKind;
  const save = $('accountSave');
  if (!kind || save.disabled) return;
  save.disabled = true;
  accountsHint('Conferindo o token com o ' + ACCOUNT_KINDS[kind].name + '…');
  let list = null;
  let error = null;
  try {
    list = await invoke('accounts_add', { kind: kind, label: $('accountLabel').value, token: $('accountToken').value });
  } catch (e) {
    error = e;
  }
  $('accountToken').value = '';
  save.disabled = false;
  if (error !== null) {
    accountsHint('Não deu: ' + error + '.', true);
    return false;
  }
  accountsDraw(list);
  accountKind = null;
  $('accountForm').hidden = true;
  accountsHintTo(false);
  $('accountLabel').value = '';
  accountsHint('Conta conectada. Vale para as conversas que começarem a partir de agora.');
  return true;
}

for (const kind of Object.keys(ACCOUNT_KINDS)) {
  $('accountAdd-' + kind).addEventListener('click', function () { accountOpenForm(kind); });
}
$('accountSave').addEventListener('click', accountConnect);
$('accountCancel').addEventListener('click', accountCloseForm);
for (const id of ['accountLabel', 'accountToken']) {
  $(id).addEventListener('keydown', function (e) {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    accountConnect();
  });
}
function accountTokenPage() {
  if (accountKind) openUrl(ACCOUNT_KINDS[accountKind].tokens);
}
$('accountTokenHelp').addEventListener('click', accountTokenPage);
$('accountTokenHelp').addEventListener('keydown', function (e) {
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    accountTokenPage();
  }
});
$('settings').addEventListener('close', accountCloseForm);
