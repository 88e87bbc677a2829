// Page side of ./bench.sh chatview, run in the real window after the page's
// own scripts: opens a Claude chat on the bench's folder, sends one message,
// and reports when the whole answer is on screen ("painted", wall clock ms,
// after the frame that shows it), the page's longest pause (a 50 ms timer's
// worst lateness) and the longest round trip of a command through the window
// while the answer streamed.
(function () {
  'use strict';
  const CWD = '@CWD@';
  const post = (m) => window.webkit.messageHandlers.qoxbench.postMessage(String(m));
  const now = () => performance.timeOrigin + performance.now();
  function waitFor(cond, then) {
    const tick = () => (cond() ? then() : setTimeout(tick, 50));
    tick();
  }
  waitFor(() => typeof state === 'object' && state.firstLoad === false && viewsReady === true, () => {
    openChat({ cwd: CWD, title: 'bench' }, 'claude');
    waitFor(() => {
      const c = openChatObj();
      return c && c.loaded && !c.buffer && screenOf(c) === 'chat';
    }, () => {
      const chat = openChatObj();
      let stall = 0;
      let last = performance.now();
      const timer = setInterval(() => {
        const t = performance.now();
        stall = Math.max(stall, t - last - 50);
        last = t;
      }, 50);
      let call = 0;
      let asked = 0;
      const probe = setInterval(() => {
        if (asked) return;
        asked = performance.now();
        invoke('reads_get').finally(() => {
          call = Math.max(call, performance.now() - asked);
          asked = 0;
        });
      }, 200);
      post('sent ' + now());
      sendText(chat, 'Escreva a resposta longa.', []);
      const check = () => {
        const done = !chat.typing && chat.log && chat.log.querySelector('.msg.ai .msg-acts');
        if (!done) return requestAnimationFrame(check);
        requestAnimationFrame(() => setTimeout(() => {
          post('painted ' + now());
          if (asked) call = Math.max(call, performance.now() - asked);
          clearInterval(timer);
          clearInterval(probe);
          post('stall ' + stall.toFixed(0));
          post('call ' + call.toFixed(0));
          post('nodes ' + chat.log.getElementsByTagName('*').length);
        }, 0));
      };
      requestAnimationFrame(check);
    });
  });
})();
