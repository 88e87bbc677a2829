// The WhatsApp group of the "Contas" section. It arrives with the WhatsApp
// bridge; until then its button stays off.
'use strict';

$('zapAct').disabled = true;
