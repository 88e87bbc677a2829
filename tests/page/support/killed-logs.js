'use strict';
// Logs as the next start leaves them after the program was killed with
// messages waiting, behind a running answer or for an answered Codex process
// to leave: each fixture with what the person reads on reopening, the marks
// of the bubbles among it. The window and the phone draw them alike.
module.exports = [
  ['claude-kill-queue-log.jsonl', [
    'Liste os arquivos',
    'São três arquivos: a.txt, b.txt e c.txt.',
    'conte as linhas de cada um',
    'a.txt tem 10 linhas, b.txt 120 e c.txt 7.',
    'Agora rode os testes',
    '[não enviada] e corrija o que falhar',
    '[não enviada] e atualize também o README',
    'O Qox Util parou de repente no meio desta resposta do Claude Code; o que já estava salvo continua acima, e o resto se perdeu.',
    'Não consegui enviar as mensagens que esperavam: o Qox Util parou de repente antes.',
  ]],
  ['codex-kill-leaving-log.jsonl', [
    'Resuma o README',
    'O README explica como subir a loja.',
    '[não enviada] e mande o resumo',
    'Não consegui enviar a mensagem que esperava: o Qox Util parou de repente antes.',
  ]],
];
