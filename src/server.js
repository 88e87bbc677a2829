// The server window. It arrives with the deploy panel; until then its button
// says so.
'use strict';

$('openServer').addEventListener('click', function () {
  toast('O painel do servidor ainda não está disponível nesta versão.');
});
