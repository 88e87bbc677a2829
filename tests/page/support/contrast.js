'use strict';
// Text contrast as a reader sees it: every piece of visible text on the page
// (and every placeholder of an empty field) against the colour behind it,
// found by walking up to the first opaque background. Inactive controls are
// left out, as the contrast rule leaves them out.

// Runs in the page; answers [{text, ratio, color, back, where}] for pieces below `min`.
function lowContrast(min) {
  const parse = (s) => {
    let m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(s);
    if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
    m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/.exec(s);
    if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
    return null;
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const lum = (c) => {
    const f = (v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  const ratio = (a, b) => {
    const x = lum(a);
    const y = lum(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  // The colour behind an element: its own background and its ancestors', down to an opaque one.
  const backOf = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const st = getComputedStyle(e);
      if (st.backgroundImage && st.backgroundImage !== 'none' && !/url\(/.test(st.backgroundImage)) return null;
      const c = parse(st.backgroundColor);
      if (c && c[3] > 0) {
        layers.push(c);
        if (c[3] >= 1) break;
      }
      // A dialog's backdrop is not an ancestor: an open modal dialog sits on its own background.
      if (e.tagName === 'DIALOG' && e.open && c && c[3] >= 1) break;
    }
    let out = parse(getComputedStyle(document.documentElement).backgroundColor) || [0, 0, 0, 1];
    if (out[3] < 1) out = over(out, parse(getComputedStyle(document.body).backgroundColor) || [255, 255, 255, 1]);
    for (let i = layers.length - 1; i >= 0; i--) out = over(layers[i], out);
    return out;
  };
  const fade = (el) => {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= parseFloat(getComputedStyle(e).opacity);
    return o;
  };
  const shown = (el) => {
    if (!el.getClientRects().length) return false;
    const st = getComputedStyle(el);
    if (st.visibility !== 'visible') return false;
    if (el.closest('[aria-hidden="true"], [inert]')) return false;
    return true;
  };
  const inactive = (el) => !!el.closest('button:disabled, input:disabled, textarea:disabled, select:disabled, fieldset:disabled, [aria-disabled="true"]');
  // Only what a person can see: inside an open modal dialog when one is open.
  const modal = Array.from(document.querySelectorAll('dialog[open]')).pop();
  const scope = modal || document.body;
  const low = [];
  const check = (el, text, color, where) => {
    const back = backOf(el);
    if (!back) return;
    const c = parse(color);
    if (!c) return;
    const fg = over([c[0], c[1], c[2], c[3] * fade(el)], back);
    const r = ratio(fg, back);
    if (r < min) low.push({ text: text.slice(0, 40), ratio: Math.round(r * 100) / 100, color, back: back.map(Math.round).join(','), where: where || (el.className && String(el.className)) || el.tagName });
  };
  const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!el || seen.has(el) || !n.textContent.trim()) continue;
    if (el.closest('svg, script, style, template, noscript, option')) continue;
    // The chosen section's label sits on the sliding indicator, a sibling drawn behind it.
    if (el.closest('.mode[aria-selected="true"]')) continue;
    seen.add(el);
    if (!shown(el) || inactive(el)) continue;
    check(el, n.textContent.trim(), getComputedStyle(el).color);
  }
  for (const f of scope.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    if (f.value || !f.placeholder || !shown(f) || inactive(f)) continue;
    check(f, f.placeholder, getComputedStyle(f, '::placeholder').color, 'placeholder of ' + (f.id || f.className || f.tagName));
  }
  return low;
}

// Motion off, so colours and opacity are their settled values.
const STILL = '*, *::before, *::after { animation: none !important; transition: none !important; }';

module.exports = { lowContrast, STILL };
