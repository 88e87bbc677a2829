// The update card of the settings. The checks and the install arrive with the
// updater; until then the card shows the version when the core gives it.
'use strict';

$('updateCheck').disabled = true;

function updateLoad() {
  return invoke('update_status').then(function (s) {
    if (!s || !s.current) return;
    setText($('updateVersion'), 'Versão ' + s.current);
    setText($('setFoot'), 'Qox Util ' + s.current);
  }, function () {});
}

updateLoad();
