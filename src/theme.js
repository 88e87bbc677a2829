// Runs in <head> before the stylesheet paints anything: a theme changed in this
// page (kept in the session across reloads) wins over the one the native side
// injected from the stored settings.
(function () {
  var chosen = '';
  try {
    chosen = window.sessionStorage.getItem('theme') || '';
  } catch (e) {
    chosen = '';
  }
  var theme = chosen || window.__QOX_THEME__;
  document.documentElement.setAttribute('data-theme', theme === 'light' ? 'light' : 'dark');
})();
