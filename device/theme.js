// Runs in <head> before the stylesheets paint anything: the phone follows the
// system's light or dark choice, and follows it again when it changes.
(function () {
  var light = window.matchMedia ? window.matchMedia('(prefers-color-scheme: light)') : null;
  function apply() {
    document.documentElement.setAttribute('data-theme', light && light.matches ? 'light' : 'dark');
  }
  apply();
  if (light && light.addEventListener) light.addEventListener('change', apply);
})();
