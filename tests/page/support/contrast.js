'use strict';
// Contrast as a reader sees it: every piece of visible text on the page (and
// every placeholder of an empty field) against the colour behind it, found by
// walking up to the first opaque background; and the focus indicator of the
// focused element against what it is drawn over, and whether anything clips
// it. Inactive controls are left out, as the contrast rule leaves them out.
// The functions run in the page through `inPage`.

// The colour rules both checks share.
function paint() {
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
  return { parse, over, ratio, backOf, fade };
}

// Answers [{text, ratio, color, back, where}] for pieces below `min`.
function lowContrast(min) {
  const { parse, over, ratio, backOf, fade } = paint();
  const shown = (el) => {
    if (!el.getClientRects().length) return false;
    const st = getComputedStyle(el);
    if (st.visibility !== 'visible') return false;
    // Wholly transparent (actions that come in on hover or focus) is not shown yet.
    if (fade(el) === 0) return false;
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

// The focused element's focus indicator: an outline drawn by the element or,
// for a field that draws none, by its box (an ancestor close by). Answers
// null when it reaches `min` against what it is drawn over and nothing clips
// it, else {where, problem, ...}.
function focusRing(min) {
  const { parse, over, ratio, backOf, fade } = paint();
  const a = document.activeElement;
  if (!a || a === document.body || a === document.documentElement) return null;
  const text = (a.getAttribute('aria-label') || a.textContent || a.getAttribute('placeholder') || '').replace(/\s+/g, ' ').trim().slice(0, 30);
  const cls = typeof a.className === 'string' && a.className.trim() ? '.' + a.className.trim().split(/\s+/).join('.') : '';
  const where = a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') + cls + (text ? ' "' + text + '"' : '');
  let ring = null;
  let st = null;
  for (let e = a, i = 0; e && i < 4; e = e.parentElement, i++) {
    const s = getComputedStyle(e);
    if (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1) {
      ring = e;
      st = s;
      break;
    }
  }
  if (!ring) return { where, problem: 'no indicator' };
  const width = parseFloat(st.outlineWidth);
  const offset = parseFloat(st.outlineOffset) || 0;
  const c = parse(st.outlineColor);
  if (!c) return { where, problem: 'unreadable colour ' + st.outlineColor };
  // Outside the box the ring lies over what is behind the element, inside over its own background.
  const backs = [];
  if (offset + width > 0) backs.push(backOf(ring.parentElement));
  if (offset < 0) backs.push(backOf(ring));
  for (const back of backs) {
    if (!back) continue;
    const fg = over([c[0], c[1], c[2], c[3] * fade(ring)], back);
    const r = ratio(fg, back);
    if (r < min) return { where, problem: 'contrast', ratio: Math.round(r * 100) / 100, color: st.outlineColor, back: back.map(Math.round).join(',') };
  }
  // The ring's outer edge, against every box that clips what overflows it.
  const grow = Math.max(0, offset + width);
  const r = ring.getBoundingClientRect();
  const edge = { left: r.left - grow, right: r.right + grow, top: r.top - grow, bottom: r.bottom + grow };
  const boxes = [];
  for (let e = ring.parentElement; e; e = e.parentElement) {
    const s = getComputedStyle(e);
    const x = s.overflowX !== 'visible';
    const y = s.overflowY !== 'visible';
    if (!x && !y) continue;
    const b = e.getBoundingClientRect();
    const left = b.left + e.clientLeft;
    const top = b.top + e.clientTop;
    boxes.push({ e, x, y, left, top, right: left + e.clientWidth, bottom: top + e.clientHeight });
  }
  boxes.push({ e: null, x: true, y: true, left: 0, top: 0, right: document.documentElement.clientWidth, bottom: document.documentElement.clientHeight });
  for (const b of boxes) {
    const cut = Math.max(
      b.x ? b.left - edge.left : 0, b.x ? edge.right - b.right : 0,
      b.y ? b.top - edge.top : 0, b.y ? edge.bottom - b.bottom : 0);
    if (cut > 0.5) {
      const by = b.e ? b.e.tagName.toLowerCase() + (b.e.id ? '#' + b.e.id : '') + (typeof b.e.className === 'string' && b.e.className ? '.' + b.e.className.trim().split(/\s+/).join('.') : '') : 'window';
      return { where, problem: 'clipped', by, px: Math.round(cut * 10) / 10 };
    }
  }
  return null;
}

// The script that runs `fn(arg)` in the page with the shared colour rules.
function inPage(fn, arg) {
  return `(() => { const paint = ${paint.toString()}; return (${fn.toString()})(${JSON.stringify(arg)}); })()`;
}

// Motion off, so colours and opacity are their settled values.
const STILL = '*, *::before, *::after { animation: none !important; transition: none !important; }';

module.exports = { lowContrast, focusRing, inPage, STILL };
