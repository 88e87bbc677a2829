// The cards of a conversation: tool calls, permission requests and
// questions, answered from here or from another screen.
'use strict';

// ---- tool cards -----------------------------------------------------------------------------

// Labels, summaries and outputs: chat-tools.js, shared with the phone.

function toolCard(chat, block) {
  const id = typeof block.id === 'string' ? block.id : '';
  const name = typeof block.name === 'string' ? block.name : '';
  if (name === ASK_TOOL) {
    if (id && chat.asks.has(id)) return chat.asks.get(id);
    const qs = askFromTool(block.input);
    const card = askCard(chat, qs || [], null, true);
    if (id) chat.asks.set(id, card);
    follow(chat, function () { addItem(chat, card.el); });
    return card;
  }
  // An id whose card has its result already belongs to an earlier turn:
  // Codex numbered every turn's items from "item_0" in logs written before
  // each turn had ids of its own.
  if (id && chat.tools.has(id) && !chat.tools.get(id).done) return chat.tools.get(id);
  const input = isObj(block.input) ? block.input : {};
  const summary = toolSummary(name, input);
  const out = h('pre', { class: 'tool-out', hidden: true });
  const state_ = h('span', { class: 'tool-state run' }, [h('i', { class: 'spin' })]);
  const path = typeof input.file_path === 'string' ? input.file_path : typeof input.notebook_path === 'string' ? input.notebook_path : '';
  const extra = [];
  if (path) {
    extra.push(btn('Mostrar na pasta', { icon: 'folder', cls: 'round ghost small', title: 'Mostrar na pasta', onclick: function (e) {
      e.stopPropagation();
      revealPath(resolvePath(chat.cwd, path));
    } }));
  }
  if (SHELL_TOOLS.includes(name) && summary) {
    extra.push(btn('Copiar comando', { icon: 'copy', cls: 'round ghost small', title: 'Copiar comando', onclick: function (e) {
      e.stopPropagation();
      copyText(summary);
    } }));
  }
  const head = h('button', { type: 'button', class: 'tool-head', 'aria-expanded': 'false' }, [
    icon(SHELL_TOOLS.includes(name) ? 'terminal' : path ? 'file' : 'grid'),
    h('b', {}, toolLabel(name)),
    h('span', { class: 'tool-sum' }, summary),
    state_,
  ]);
  const el = h('div', { class: 'tool' }, [h('div', { class: 'tool-row' }, [head, extra]), out]);
  head.addEventListener('click', function () {
    if (!out.textContent) return;
    out.hidden = !out.hidden;
    head.setAttribute('aria-expanded', out.hidden ? 'false' : 'true');
  });
  const card = { el: el, out: out, state: state_, done: false, name: name };
  if (id) chat.tools.set(id, card);
  follow(chat, function () { addItem(chat, el); });
  return card;
}

function toolDone(chat, block) {
  const id = typeof block.tool_use_id === 'string' ? block.tool_use_id : '';
  const text = toolOutput(block.content);
  const ask = chat.asks.get(id);
  if (ask) {
    if (!ask.settled) {
      const said = askResult(text);
      if (said) ask.settle({ answers: said });
      else if (block.is_error === true) ask.settle({ text: 'Sem resposta.' });
    }
    return;
  }
  const card = chat.tools.get(id);
  if (!card || card.done) return;
  card.done = true;
  const failed = block.is_error === true;
  card.state.className = 'tool-state ' + (failed ? 'bad' : 'ok');
  card.state.replaceChildren(failed ? 'falhou' : 'ok');
  card.out.textContent = toolOutputShown(text);
  card.el.classList.toggle('failed', failed);
}

function settleOpenTools(chat) {
  for (const card of chat.tools.values()) {
    if (card.done) continue;
    card.done = true;
    card.state.className = 'tool-state none';
    card.state.replaceChildren('—');
  }
}

// ---- permission cards --------------------------------------------------------------------------

// The card itself is chat-tools.js's, shared with the phone; here it answers
// through "chat_respond".
function askPermission(chat, line) {
  const id = typeof line.request_id === 'string' ? line.request_id : '';
  if (!id || chat.perms.has(id)) return;
  const prov = providerOf(chat.provider);
  const ask = permRequest(prov.name, line.request);
  const p = { id: id, name: ask.name, input: ask.input, label: ask.label, summary: ask.summary, settled: false, el: null };
  p.el = permCard(ask, id, brandIcon(prov.id), function (answer) {
    const card = p.el;
    return invoke('chat_respond', { key: chat.key, requestId: id, allow: answer.allow, always: answer.always }).then(function (r) {
      composerBack(chat, [card, p.el]);
      return r;
    });
  }, function (e) { errorNote(chat, e); });
  chat.perms.set(id, p);
  follow(chat, function () { addItem(chat, p.el); }, true);
}

function settlePerm(chat, p, outcome) {
  p.settled = true;
  const el = permSettledLine(outcome, p.label, p.summary);
  p.el.replaceWith(el);
  p.el = el;
}

// A qox_perm line settles its card, whichever screen answered.
function permAnswered(chat, line) {
  const id = typeof line.request_id === 'string' ? line.request_id : '';
  const name = typeof line.tool_name === 'string' ? line.tool_name : '';
  if (name === ASK_TOOL) {
    const useId = typeof line.tool_use_id === 'string' ? line.tool_use_id : '';
    let card = (useId && chat.asks.get(useId)) || (id && chat.asks.get('req:' + id)) || null;
    if (!card) {
      card = askCard(chat, askFromTool(line.input) || [], null, true);
      if (useId) chat.asks.set(useId, card);
      follow(chat, function () { addItem(chat, card.el); });
    }
    if (card.settled) return;
    const input = isObj(line.input) ? line.input : {};
    if (line.allow === true && line.by === 'person' && isObj(input.answers)) card.settle({ answers: input.answers });
    else if (line.by === 'rule') card.settle({ text: 'Ninguém é perguntado neste modo: o assistente decide sozinho.' });
    else card.settle({ text: 'Sem resposta.' });
    return;
  }
  const p = chat.perms.get(id);
  if (p) {
    if (!p.settled) settlePerm(chat, p, permOutcome(line));
    return;
  }
  const el = permSettledAlone(line);
  if (id) chat.perms.set(id, { id: id, name: name, settled: true, el: el, label: askLabel(name), summary: '' });
  follow(chat, function () { addItem(chat, el); });
}

// ---- question cards -----------------------------------------------------------------------------

const RECOMMENDED = /\s*\((recomendad[oa])\)\s*$/i;

// Questions of an AskUserQuestion input.
function askFromTool(input) {
  const list = isObj(input) && Array.isArray(input.questions) ? input.questions : null;
  if (!list) return null;
  const qs = [];
  for (const q of list) {
    if (!isObj(q) || typeof q.question !== 'string') continue;
    qs.push({
      question: q.question,
      multi: q.multiSelect === true,
      options: (Array.isArray(q.options) ? q.options : []).map(function (o) {
        if (typeof o === 'string') return { label: o, description: '' };
        if (!isObj(o) || typeof o.label !== 'string') return null;
        return { label: o.label, description: typeof o.description === 'string' ? o.description : '' };
      }).filter(Boolean),
    });
  }
  return qs.length ? qs : null;
}

// Questions of a "perguntas" block (or a json block with "pergunta").
function askParse(body) {
  const v = parseJson(String(body || '').trim());
  let list = Array.isArray(v) ? v : isObj(v) ? (Array.isArray(v.perguntas) ? v.perguntas : Array.isArray(v.questions) ? v.questions : [v]) : null;
  if (!list) return null;
  const pick = function (o, keys) {
    for (const k of keys) if (o[k] !== undefined) return o[k];
    return undefined;
  };
  const qs = [];
  for (const q of list) {
    if (!isObj(q)) continue;
    const text = pick(q, ['pergunta', 'question']);
    if (typeof text !== 'string' || !text.trim()) continue;
    const opts = pick(q, ['opcoes', 'opções', 'options']);
    qs.push({
      question: text,
      multi: pick(q, ['varias', 'várias', 'multiSelect']) === true,
      options: (Array.isArray(opts) ? opts : []).slice(0, 8).map(function (o) {
        if (typeof o === 'string') return { label: o, description: '' };
        if (!isObj(o)) return null;
        const label = pick(o, ['rotulo', 'label', 'texto']);
        if (typeof label !== 'string') return null;
        const d = pick(o, ['descricao', 'descrição', 'description']);
        return { label: label, description: typeof d === 'string' ? d : '' };
      }).filter(Boolean),
    });
  }
  return qs.length ? qs : null;
}

// The answers a tool result lists: "question"="answer" pairs.
function askResult(text) {
  const out = {};
  const re = /"((?:[^"\\]|\\.)*)"="((?:[^"\\]|\\.)*)"/g;
  let m;
  let any = false;
  while ((m = re.exec(String(text || '')))) {
    out[m[1]] = m[2];
    any = true;
  }
  return any ? out : null;
}

// Whether an answer names an option: equal, or a ", "-joined list holding it.
function answerHolds(answer, label) {
  const a = String(answer);
  return a === label || a.split(', ').includes(label);
}

// A card of questions. `how` answers through the tool ({answer(said), skip()});
// without it the answers go back as the next message; without a chat the card
// only shows what was asked.
function askCard(chat, questions, how, fromTool) {
  const viaTool = !!how || fromTool === true;
  const several = questions.length > 1;
  const card = { el: null, settled: false, closed: !chat, viaTool: viaTool, how: how || null, chat: chat };
  const qstate = questions.map(function () { return { picked: [], typed: '' }; });
  const submitBtn = btn('Enviar respostas', { cls: 'white small', disabled: true });
  const skipBtn = btn('Pular', { cls: 'small' });
  const hint = several ? h('p', { class: 'ask-hint' }, 'Escolha uma opção em cada pergunta.') : null;
  const blocks = questions.map(function (q, qi) {
    const st = qstate[qi];
    const typed = h('input', { type: 'text', class: 'ask-typed', placeholder: 'Sua resposta', autocomplete: 'off', hidden: q.options.length > 0 });
    const optsEl = h('div', { class: 'ask-opts' });
    const saidEl = h('p', { class: 'ask-said', hidden: true });
    const optButtons = q.options.map(function (o) {
      const rec = RECOMMENDED.test(o.label);
      const shown = rec ? o.label.replace(RECOMMENDED, '') : o.label;
      const value = viaTool ? o.label : shown;
      const b = h('button', { type: 'button', class: 'ask-opt', 'aria-pressed': 'false', title: o.description || null }, [
        h('span', { class: 'ao-row' }, [h('span', { class: 'ao-label' }, shown), rec ? h('span', { class: 'tag' }, 'recomendado') : null]),
        o.description ? h('span', { class: 'ao-hint' }, o.description) : null,
      ]);
      b.addEventListener('click', function () {
        if (card.closed) return;
        if (q.multi) {
          const i = st.picked.indexOf(value);
          if (i >= 0) st.picked.splice(i, 1);
          else st.picked.push(value);
        } else {
          st.picked = [value];
          st.typed = '';
          typed.value = '';
        }
        syncOpts();
        if (!several && !q.multi) send();
      });
      b._value = value;
      return b;
    });
    const syncOpts = function () {
      for (const b of optButtons) b.setAttribute('aria-pressed', st.picked.includes(b._value) ? 'true' : 'false');
      syncSubmit();
    };
    optsEl.replaceChildren.apply(optsEl, optButtons);
    const other = h('button', { type: 'button', class: 'ask-other link' }, q.options.length ? 'Outra resposta' : 'Escrever a resposta');
    other.addEventListener('click', function () {
      if (card.closed) return;
      typed.hidden = false;
      other.hidden = true;
      typed.focus();
    });
    if (!q.options.length) other.hidden = true;
    typed.addEventListener('input', function () {
      st.typed = typed.value;
      if (!q.multi && st.typed.trim()) st.picked = [];
      syncOpts();
    });
    typed.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') {
        e.preventDefault();
        if (!submitBtn.disabled) send();
      }
    });
    const title = (several ? (qi + 1) + '. ' : '') + q.question;
    return {
      q: q, st: st, opts: optButtons, typed: typed, said: saidEl,
      el: h('div', { class: 'ask-q' }, [
        h('b', { class: 'ask-title' }, title),
        q.multi ? h('small', {}, 'pode marcar mais de uma') : null,
        optsEl, other, typed, saidEl,
      ]),
    };
  });
  const answerOf = function (st) {
    const parts = st.picked.slice();
    if (st.typed.trim()) parts.push(st.typed.trim());
    return parts.join(', ');
  };
  const ready = function () {
    return blocks.length > 0 && blocks.every(function (b) { return answerOf(b.st) !== ''; });
  };
  const syncSubmit = function () { submitBtn.disabled = card.closed || !ready(); };
  const close = function () {
    card.closed = true;
    card.el.classList.add('closed');
    for (const b of card.el.querySelectorAll('button, input')) b.disabled = true;
  };
  const send = function () {
    if (card.closed || !ready()) return;
    if (viaTool) {
      const said = {};
      for (const b of blocks) said[b.q.question] = answerOf(b.st);
      close();
      card.how.answer(said);
      return;
    }
    if (chat.busy) {
      toast('Espere o ' + providerOf(chat.provider).name + ' terminar para responder.');
      return;
    }
    const text = blocks.length === 1 ? answerOf(blocks[0].st)
      : blocks.map(function (b, i) { return (i + 1) + '. ' + b.q.question + ' → ' + answerOf(b.st); }).join('\n');
    close();
    card.settled = true;
    sendText(chat, text, []);
    composerBack(chat, [card.el]);
  };
  submitBtn.addEventListener('click', send);
  skipBtn.addEventListener('click', function () {
    if (card.closed || !card.how) return;
    close();
    card.how.skip();
  });
  const foot = h('div', { class: 'acts' }, [submitBtn, viaTool ? skipBtn : null]);
  const result = h('p', { class: 'ask-result', hidden: true });
  card.el = h('div', { class: 'ask' }, [
    h('div', { class: 'ask-head' }, [icon('chat'), h('b', {}, several ? 'Perguntas' : 'Pergunta')]),
    blocks.map(function (b) { return b.el; }),
    hint, foot, result,
  ]);
  card.blocks = blocks;
  // Makes a tool's card answerable once its permission request arrives.
  card.enable = function (answerWith) {
    card.how = answerWith;
    card.viaTool = true;
    card.closed = false;
    card.el.classList.remove('closed');
    for (const b of card.el.querySelectorAll('button, input')) b.disabled = false;
    if (!foot.contains(skipBtn)) foot.appendChild(skipBtn);
    syncSubmit();
  };
  // Settled by the answers given (here or on another screen), or by a text.
  card.settle = function (outcome) {
    card.settled = true;
    close();
    foot.hidden = true;
    if (hint) hint.hidden = true;
    if (outcome.answers) {
      for (const b of blocks) {
        const said = outcome.answers[b.q.question];
        if (typeof said !== 'string') continue;
        let any = false;
        for (const o of b.opts) {
          const on = answerHolds(said, o._value);
          o.setAttribute('aria-pressed', on ? 'true' : 'false');
          if (on) any = true;
        }
        const mine = answerOf(b.st);
        if (!any && said !== b.st.typed.trim() && said !== mine) {
          b.said.hidden = false;
          b.said.textContent = said;
        }
      }
    } else if (outcome.text) {
      result.hidden = false;
      result.textContent = outcome.text;
    }
  };
  card.el._card = card;
  // A tool's card waits closed for its permission request.
  if (!chat || (viaTool && !how)) close();
  syncSubmit();
  return card;
}

// Closes the open question cards of blocks when the person writes again.
function closeAskCards(chat) {
  if (!chat.col) return;
  for (const el of chat.col.querySelectorAll('.ask:not(.closed)')) {
    const card = el._card;
    if (card && !card.viaTool) {
      card.closed = true;
      el.classList.add('closed');
      for (const b of el.querySelectorAll('button, input')) b.disabled = true;
    }
  }
}

// An AskUserQuestion request held for the person: its card becomes answerable.
function askQuestion(chat, line) {
  const req = line.request;
  const id = typeof line.request_id === 'string' ? line.request_id : '';
  const useId = typeof req.tool_use_id === 'string' ? req.tool_use_id : '';
  let card = (useId && chat.asks.get(useId)) || (id && chat.asks.get('req:' + id)) || null;
  if (!card) {
    card = askCard(chat, askFromTool(req.input) || [], null, true);
    chat.asks.set(useId || 'req:' + id, card);
    follow(chat, function () { addItem(chat, card.el); }, true);
  }
  if (card.settled) return;
  const respond = function (args) {
    invoke('chat_respond', Object.assign({ key: chat.key, requestId: id, always: false }, args)).then(function () {
      composerBack(chat, [card.el]);
    }, function (e) {
      errorNote(chat, e);
    });
  };
  card.enable({
    answer: function (said) { respond({ allow: true, answers: said }); },
    skip: function () { respond({ allow: false }); },
  });
  toEnd(chat);
}

// The card and rendering pieces, also for the orchestration view and the
// conversation viewer.
const askSettle = function (card, outcome) { card.settle(outcome); };
