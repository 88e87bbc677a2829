'use strict';
// A small document for running page scripts under node: elements, text nodes,
// attributes, classes, listeners and simple selectors. It has no markup
// parser at all: setting innerHTML, outerHTML or insertAdjacentHTML throws, so
// a renderer that tried to turn text into markup fails its test.

class Node {
  constructor(doc) {
    this.ownerDocument = doc;
    this.parentNode = null;
    this.childNodes = [];
  }
  get isConnected() {
    let n = this;
    while (n.parentNode) n = n.parentNode;
    return n === this.ownerDocument.body || n === this.ownerDocument;
  }
  get firstChild() {
    return this.childNodes[0] || null;
  }
  appendChild(child) {
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.childNodes.push(child);
    return child;
  }
  insertBefore(child, ref) {
    if (!ref) return this.appendChild(child);
    if (child.parentNode) child.parentNode.removeChild(child);
    const i = this.childNodes.indexOf(ref);
    child.parentNode = this;
    this.childNodes.splice(i < 0 ? this.childNodes.length : i, 0, child);
    return child;
  }
  removeChild(child) {
    const i = this.childNodes.indexOf(child);
    if (i >= 0) this.childNodes.splice(i, 1);
    child.parentNode = null;
    return child;
  }
  remove() {
    if (this.parentNode) this.parentNode.removeChild(this);
  }
  replaceWith(other) {
    const p = this.parentNode;
    if (!p) return;
    p.insertBefore(other, this);
    p.removeChild(this);
  }
  append(...kids) {
    for (const k of kids) this.appendChild(typeof k === 'string' ? this.ownerDocument.createTextNode(k) : k);
  }
  replaceChildren(...kids) {
    for (const c of this.childNodes.slice()) this.removeChild(c);
    this.append(...kids);
  }
  contains(other) {
    for (let n = other; n; n = n.parentNode) if (n === this) return true;
    return false;
  }
  get textContent() {
    return this.childNodes.map((c) => c.textContent).join('');
  }
  set textContent(v) {
    for (const c of this.childNodes.slice()) this.removeChild(c);
    if (v !== '' && v !== null && v !== undefined) this.appendChild(this.ownerDocument.createTextNode(String(v)));
  }
}

class Text extends Node {
  constructor(doc, data) {
    super(doc);
    this.nodeType = 3;
    this.data = String(data);
  }
  get textContent() {
    return this.data;
  }
  set textContent(v) {
    this.data = String(v);
  }
  appendData(v) {
    this.data += String(v);
  }
}

function noMarkup() {
  throw new Error('markup parsing is not allowed');
}

class Element extends Node {
  constructor(doc, tag, ns) {
    super(doc);
    this.nodeType = 1;
    this.tagName = ns ? tag : tag.toUpperCase();
    this.namespaceURI = ns || 'http://www.w3.org/1999/xhtml';
    this.attributes = new Map();
    this.listeners = {};
    this.style = { setProperty: (k, v) => { this.style[k] = v; } };
    this.dataset = {};
    this.value = '';
    const self = this;
    this.classList = {
      add: (...names) => { const s = self._classes(); names.forEach((n) => s.add(n)); self._setClasses(s); },
      remove: (...names) => { const s = self._classes(); names.forEach((n) => s.delete(n)); self._setClasses(s); },
      contains: (n) => self._classes().has(n),
      toggle: (n, force) => {
        const s = self._classes();
        const on = force === undefined ? !s.has(n) : !!force;
        if (on) s.add(n); else s.delete(n);
        self._setClasses(s);
        return on;
      },
    };
  }
  _classes() {
    return new Set(String(this.attributes.get('class') || '').split(/\s+/).filter(Boolean));
  }
  _setClasses(s) {
    this.attributes.set('class', Array.from(s).join(' '));
  }
  get className() {
    return this.attributes.get('class') || '';
  }
  set className(v) {
    this.attributes.set('class', String(v));
  }
  // Boolean properties reflect their attributes, as in a browser.
  get hidden() {
    return this.attributes.has('hidden');
  }
  set hidden(v) {
    if (v) this.attributes.set('hidden', ''); else this.attributes.delete('hidden');
  }
  get disabled() {
    return this.attributes.has('disabled');
  }
  set disabled(v) {
    if (v) this.attributes.set('disabled', ''); else this.attributes.delete('disabled');
  }
  get title() {
    return this.attributes.get('title') || '';
  }
  set title(v) {
    this.attributes.set('title', String(v));
  }
  get tagNameLower() {
    return this.tagName.toLowerCase();
  }
  setAttribute(k, v) {
    this.attributes.set(k, String(v));
  }
  getAttribute(k) {
    return this.attributes.has(k) ? this.attributes.get(k) : null;
  }
  hasAttribute(k) {
    return this.attributes.has(k);
  }
  removeAttribute(k) {
    this.attributes.delete(k);
  }
  addEventListener(type, fn) {
    (this.listeners[type] = this.listeners[type] || []).push(fn);
  }
  removeEventListener(type, fn) {
    this.listeners[type] = (this.listeners[type] || []).filter((f) => f !== fn);
  }
  dispatch(type, extra) {
    const ev = Object.assign({ type, target: this, preventDefault() {}, stopPropagation() {} }, extra || {});
    for (const fn of this.listeners[type] || []) fn(ev);
  }
  click() {
    if (!this.disabled) this.dispatch('click');
  }
  focus() {}
  select() {}
  closest(sel) {
    for (let n = this; n && n.nodeType === 1; n = n.parentNode) if (matches(n, sel)) return n;
    return null;
  }
  matches(sel) {
    return matches(this, sel);
  }
  querySelectorAll(sel) {
    const out = [];
    const walk = (n) => {
      for (const c of n.childNodes) {
        if (c.nodeType !== 1) continue;
        if (matches(c, sel)) out.push(c);
        walk(c);
      }
    };
    walk(this);
    return out;
  }
  querySelector(sel) {
    return this.querySelectorAll(sel)[0] || null;
  }
  getBoundingClientRect() {
    return { left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0 };
  }
  set innerHTML(v) { noMarkup(); }
  get innerHTML() { return noMarkup(); }
  set outerHTML(v) { noMarkup(); }
  insertAdjacentHTML() { noMarkup(); }
}

// Simple selectors: "tag", ".cls", "tag.cls.cls", "[attr]", "tag[attr=v]",
// ":not(.cls)", descendants by blanks, joined by commas.
function matches(el, sel) {
  return sel.split(',').some((part) => matchChain(el, part.trim().split(/\s+/)));
}

// "a b": the last simple selector on the element, the others on ancestors in order.
function matchChain(el, parts) {
  if (!matchOne(el, parts[parts.length - 1])) return false;
  let i = parts.length - 2;
  for (let n = el.parentNode; n && i >= 0; n = n.parentNode) {
    if (n.nodeType === 1 && matchOne(n, parts[i])) i -= 1;
  }
  return i < 0;
}

function matchOne(el, sel) {
  let rest = sel;
  const nots = [];
  rest = rest.replace(/:not\(([^)]*)\)/g, (_, inner) => { nots.push(inner); return ''; });
  const attrs = [];
  rest = rest.replace(/\[([\w-]+)(?:="?([^"\]]*)"?)?\]/g, (_, k, v) => { attrs.push([k, v]); return ''; });
  const [tag, ...classes] = rest.split('.');
  if (tag && tag !== '*' && el.tagName.toLowerCase() !== tag.toLowerCase()) return false;
  const have = el._classes();
  if (!classes.every((c) => have.has(c))) return false;
  if (!attrs.every(([k, v]) => el.hasAttribute(k) && (v === undefined || el.getAttribute(k) === v))) return false;
  return nots.every((n) => !matchOne(el, n));
}

class Document extends Node {
  constructor() {
    super(null);
    this.ownerDocument = this;
    this.body = new Element(this, 'body');
    this.body.parentNode = this;
  }
  createElement(tag) {
    return new Element(this, tag);
  }
  createElementNS(ns, tag) {
    return new Element(this, tag, ns);
  }
  createTextNode(t) {
    return new Text(this, t);
  }
  getElementById() {
    return null;
  }
  querySelectorAll(sel) {
    return this.body.querySelectorAll(sel);
  }
  querySelector(sel) {
    return this.body.querySelector(sel);
  }
  addEventListener() {}
  removeEventListener() {}
  hasFocus() {
    return true;
  }
}

// A compact picture of a tree for tables of expectations: tag, classes after
// dots, chosen attributes in brackets, children in parentheses, text as JSON.
// SVG icons are left out.
function shape(node, attrs) {
  const keep = attrs || ['title', 'start'];
  if (node.nodeType === 3) return JSON.stringify(node.data);
  if (node.namespaceURI !== 'http://www.w3.org/1999/xhtml') return '';
  let s = node.tagName.toLowerCase();
  const cls = node.className.split(/\s+/).filter(Boolean);
  if (cls.length) s += '.' + cls.join('.');
  const shown = keep.filter((k) => node.hasAttribute(k)).map((k) => k + '=' + node.getAttribute(k));
  if (shown.length) s += '[' + shown.join(' ') + ']';
  const kids = node.childNodes.map((c) => shape(c, keep)).filter(Boolean);
  if (kids.length) s += '(' + kids.join(' ') + ')';
  return s;
}

function allElements(nodes) {
  const out = [];
  const walk = (n) => {
    if (n.nodeType !== 1) return;
    out.push(n);
    n.childNodes.forEach(walk);
  };
  [].concat(nodes).forEach(walk);
  return out;
}

module.exports = { Document, shape, allElements };
