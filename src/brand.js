// Marks of the agent programs and of the account services, drawn as SVG.
'use strict';

// SVG element builder: every attribute is set as given, children appended.
function sv(tag, attrs, children) {
  const el = document.createElementNS(SVG_NS, tag);
  if (attrs) {
    for (const key of Object.keys(attrs)) {
      const v = attrs[key];
      if (v !== undefined && v !== null) el.setAttribute(key, String(v));
    }
  }
  appendAll(el, children);
  return el;
}

// Grows with every mark drawn: gradients and clip paths need ids that stay
// distinct when one mark is on screen many times.
let brandCount = 0;

const BRAND_BOX = {
  claude: '0 0 16 16',
  codex: '0 0 24 24',
  antigravity: '0 0 24 24',
  kilo: '0 0 24 24',
  supabase: '0 0 24 24',
  whatsapp: '0 0 24 24',
  vercel: '0 0 24 24',
};

function ref(id) {
  return 'url(#' + id + ')';
}

const BRAND_DRAW = {
  claude: function () {
    const c = '#d97757';
    return [
      sv('rect', { class: 'arm arm-l', x: 1, y: 6, width: 2, height: 2, fill: c }),
      sv('rect', { class: 'arm arm-r', x: 13, y: 6, width: 2, height: 2, fill: c }),
      sv('path', { fill: c, 'fill-rule': 'evenodd', d: 'M3 3h10v7H3zM5 5v2h1V5zM10 5v2h1V5z' }),
      sv('rect', { class: 'lid', x: 5, y: 5, width: 1, height: 2, fill: c }),
      sv('rect', { class: 'lid', x: 10, y: 5, width: 1, height: 2, fill: c }),
      sv('rect', { class: 'leg leg-a', x: 4, y: 10, width: 1, height: 3, fill: c }),
      sv('rect', { class: 'leg leg-b', x: 6, y: 10, width: 1, height: 3, fill: c }),
      sv('rect', { class: 'leg leg-a', x: 9, y: 10, width: 1, height: 3, fill: c }),
      sv('rect', { class: 'leg leg-b', x: 11, y: 10, width: 1, height: 3, fill: c }),
    ];
  },
  codex: function (id) {
    const lobes = [];
    for (let i = 0; i < 6; i++) {
      const a = (Math.PI / 3) * i - Math.PI / 2;
      lobes.push(sv('circle', { class: 'cloud', cx: (12 + 5.4 * Math.cos(a)).toFixed(2), cy: (12 + 5.4 * Math.sin(a)).toFixed(2), r: 4.4 }));
    }
    lobes.push(sv('circle', { cx: 12, cy: 12, r: 6.4 }));
    return [
      sv('defs', {}, [
        sv('linearGradient', { id: id + '-g', x1: 0, y1: 0, x2: 0, y2: 1 }, [
          sv('stop', { offset: 0, 'stop-color': '#b3aaff' }),
          sv('stop', { offset: 0.5, 'stop-color': '#7a9cfe' }),
          sv('stop', { offset: 1, 'stop-color': '#3a42ff' }),
        ]),
        // The cloud turns inside a clip while the gradient behind it stays put.
        sv('clipPath', { id: id + '-c' }, lobes),
      ]),
      sv('rect', { x: 0, y: 0, width: 24, height: 24, fill: ref(id + '-g'), 'clip-path': ref(id + '-c') }),
      sv('path', { class: 'chev', d: 'M8.6 9.4l2.8 2.6-2.8 2.6', fill: 'none', stroke: '#fff', 'stroke-width': 1.8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' }),
      sv('rect', { class: 'bar', x: 12.8, y: 13.8, width: 3.6, height: 1.7, rx: 0.85, fill: '#fff' }),
    ];
  },
  antigravity: function (id) {
    const arch = 'M2.5 21.5V12a9.5 9.5 0 0 1 19 0v9.5h-5.6V13a3.9 3.9 0 0 0-7.8 0v8.5z';
    return [
      sv('defs', {}, [
        sv('clipPath', { id: id + '-c' }, sv('path', { d: arch })),
        sv('filter', { id: id + '-f', x: '-50%', y: '-50%', width: '200%', height: '200%' },
          sv('feGaussianBlur', { stdDeviation: 1.5 })),
      ]),
      sv('g', { class: 'float' }, [
        sv('path', { d: arch, fill: '#3186ff' }),
        sv('g', { 'clip-path': ref(id + '-c') },
          sv('g', { class: 'spots', filter: ref(id + '-f') }, [
            sv('circle', { cx: 5, cy: 9.5, r: 2.8, fill: '#a878c4', 'fill-opacity': 0.6 }),
            sv('circle', { cx: 9.6, cy: 4.6, r: 2.6, fill: '#5fd06a' }),
            sv('circle', { cx: 14.6, cy: 4.6, r: 2.6, fill: '#ff3b34' }),
            sv('circle', { cx: 19, cy: 9.5, r: 2.8, fill: '#ffb80e' }),
          ])),
      ]),
    ];
  },
  kilo: function () {
    const ink = { fill: 'none', stroke: '#111', 'stroke-width': 1.6, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' };
    return [
      sv('rect', { x: 0, y: 0, width: 24, height: 24, rx: 6, fill: '#111' }),
      sv('rect', { x: 3.5, y: 3.5, width: 17, height: 17, rx: 4, fill: '#faf74f' }),
      sv('path', Object.assign({ d: 'M6.8 6.6v4.8M6.8 9.2l2.8-2.6M7.9 8.4l1.9 3' }, ink)),
      sv('path', Object.assign({ d: 'M14.6 6.6v4.8' }, ink)),
      sv('path', Object.assign({ d: 'M6.8 12.8v4.6h2.9' }, ink)),
      sv('rect', Object.assign({ x: 13.1, y: 12.8, width: 4, height: 4.6, rx: 1.3 }, ink)),
    ];
  },
  supabase: function (id) {
    return [
      sv('defs', {}, sv('linearGradient', { id: id + '-g', x1: 0, y1: 1, x2: 1, y2: 0 }, [
        sv('stop', { offset: 0, 'stop-color': '#249361' }),
        sv('stop', { offset: 1, 'stop-color': '#3ecf8e' }),
      ])),
      sv('path', { d: 'M13.6 2L3.4 14.2H12V10z', fill: '#3ecf8e' }),
      sv('path', { d: 'M12 14.2L10.4 22l10.2-12.2H12z', fill: ref(id + '-g') }),
    ];
  },
  whatsapp: function (id) {
    return [
      sv('defs', {}, sv('mask', { id: id + '-m' }, [
        sv('rect', { x: 0, y: 0, width: 24, height: 24, fill: '#fff' }),
        sv('path', { fill: '#000', d: 'M8.3 7.2c-.9 0-1.8.9-1.8 2.1 0 3.9 4.3 8.2 8.2 8.2 1.2 0 2.1-.9 2.1-1.8l-.2-.8-2.5-1.2-1.3 1.2c-1.9-.8-3.2-2.1-4-4l1.2-1.3-1.2-2.5z' }),
      ])),
      sv('path', { fill: '#25d366', mask: ref(id + '-m'), d: 'M12 2.8a9 9 0 0 0-7.8 13.5L3 21l4.8-1.2A9 9 0 1 0 12 2.8z' }),
    ];
  },
  vercel: function () {
    return [sv('path', { d: 'M12 3.5L21.8 20.5H2.2z', fill: 'currentColor' })];
  },
};

function brandIcon(kind, extra) {
  brandCount += 1;
  const id = 'brand' + brandCount;
  const draw = BRAND_DRAW[kind];
  return sv('svg', {
    class: ['mark', 'mark-' + kind, extra].filter(Boolean).join(' '),
    viewBox: BRAND_BOX[kind] || '0 0 24 24',
    'aria-hidden': 'true',
  }, draw ? draw(id) : []);
}

// The service tiles written into the document get their marks here.
for (const tile of document.querySelectorAll('[data-brand]')) {
  tile.replaceChildren(brandIcon(tile.getAttribute('data-brand')));
}
