// The usage-limits window. It arrives with the agent backends; until then its
// button says so.
'use strict';

$('openLimits').addEventListener('click', function () {
  toast('Os limites dos assistentes ainda não estão disponíveis nesta versão.');
});
