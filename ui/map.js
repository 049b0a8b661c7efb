// The world map widget: a dotted land map on a canvas with the user's home, the country
// markers, the active server's point, the route between them, pulses, a glow and labels.
// It knows nothing of servers or connections: the page hands it a model of points
// (setModel) and learns of clicks on markers through the pick callback.
//
// Coordinates: x is the longitude, y the Mercator y in degrees; the view is a centre (x, y)
// and a scale s in CSS pixels per degree.
const OmbrelMap = (() => {
  'use strict';

  const DATA = typeof MAP_DATA !== 'undefined' ? MAP_DATA : { step: 0.7, y1: 168.9481, cols: 514, rows: 339, bits: '' };
  const STEP = DATA.step;
  const XL = -180;
  const XR = 180;
  const YTOP = DATA.y1 + STEP / 2;
  const YBOT = DATA.y1 - (DATA.rows - 1) * STEP - STEP / 2;
  const FADE = 28;          // px of the dots faded out at the top and the bottom
  const IDLE_MS = 33;       // the idle animation's frame interval
  const TWEEN_MS = 1100;
  const DRAG_PX = 3;        // a press that moves further is a drag, not a click
  const HIT_PX = 16;
  const MAX_ZOOM = 30;
  const MAX_FIT = 22;
  const CLEAR_PX = 6;       // kept between a label and an overlay
  const FIT_PAD = 12;       // kept between a framed point and an overlay above or below it
  const PILL_FONT = '600 12px "Onest", "Segoe UI", system-ui, sans-serif';
  const RED = [255, 93, 115];
  const GREEN = [61, 220, 151];
  const PINK = [255, 45, 122];

  const DEG = Math.PI / 180;
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

  function yOf(lat) {
    const phi = clamp(lat, -80, 84) * DEG;
    return Math.log(Math.tan(Math.PI / 4 + phi / 2)) / DEG;
  }

  // ---- Land dots, decoded once -------------------------------------------------------------

  const dots = (() => {
    const { cols, rows } = DATA;
    let bytes;
    try {
      const raw = atob(DATA.bits || '');
      bytes = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    } catch (e) {
      bytes = new Uint8Array(0);
    }
    const total = Math.min(rows * cols, bytes.length * 8);
    let n = 0;
    for (let i = 0; i < total; i++) if (bytes[i >> 3] & (1 << (i & 7))) n++;
    const x = new Float32Array(n), y = new Float32Array(n);
    const row = new Uint16Array(n), col = new Uint16Array(n);
    // rowStart[r]..rowStart[r + 1] are the dots of row r, so a view skips whole rows.
    const rowStart = new Uint32Array(rows + 1);
    let k = 0;
    for (let r = 0; r < rows; r++) {
      rowStart[r] = k;
      const o = r % 2 ? 0.5 : 0;
      for (let c = 0; c < cols; c++) {
        const i = r * cols + c;
        if (i >= total || !(bytes[i >> 3] & (1 << (i & 7)))) continue;
        x[k] = -180 + (c + o + 0.25) * STEP;
        y[k] = DATA.y1 - r * STEP;
        row[k] = r;
        col[k] = c;
        k++;
      }
    }
    rowStart[rows] = k;
    return { n, x, y, row, col, rowStart };
  })();

  // ---- State -------------------------------------------------------------------------------

  let canvas = null;
  let ctx = null;
  let pick = () => {};
  let W = 0, H = 0, ratio = 1;
  let view = { x: 25, y: yOf(52), s: 8 };
  let model = { home: null, markers: [], active: null };
  let tween = null;          // {from, to, t0}
  let fitIntent = null;      // the points of the last fit
  let userMoved = false;     // the user dragged or zoomed since that fit
  let hover = null;          // the marker under the pointer
  let drag = null;           // {sx, sy, cx, cy, moved}
  let paused = false;
  let docVisible = typeof document === 'undefined' || document.visibilityState !== 'hidden';
  let lastFrame = -Infinity;
  let overlays = [];         // elements floating over the canvas (the page's chip, controls, footer)
  let overlayBoxes = null;   // their boxes on the canvas, measured when next needed
  let raf = 0;
  let idleT = 0;
  let layer = null;          // the dots layer: {img, key, view, W, H, ratio}, what it shows
  let painter;               // the worker that paints layers; null where there is none
  let asked = null;          // the key of the layer the painter is painting

  const clock = () => performance.now();
  const reduced = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

  const minS = () => Math.max(W / 360, H / (YTOP - YBOT));

  function clampView(v) {
    const s = Math.max(v.s, minS());
    let { x, y } = v;
    const halfW = W / s / 2, halfH = H / s / 2;
    x = 2 * halfW >= XR - XL ? 0 : clamp(x, XL + halfW, XR - halfW);
    y = 2 * halfH >= YTOP - YBOT ? (YTOP + YBOT) / 2 : clamp(y, YBOT + halfH, YTOP - halfH);
    return { x, y, s };
  }

  // A point's place on the canvas, in CSS pixels.
  function screen(p) {
    return { x: W / 2 + (p.lon - view.x) * view.s, y: H / 2 - (yOf(p.lat) - view.y) * view.s };
  }

  // ---- Overlays ----------------------------------------------------------------------------

  // The boxes of the overlays on the canvas in CSS pixels, {l, t, r, b}; a hidden one has none.
  function overlayRects() {
    if (overlayBoxes) return overlayBoxes;
    overlayBoxes = [];
    if (!canvas || !overlays.length) return overlayBoxes;
    const c = canvas.getBoundingClientRect();
    for (const el of overlays) {
      const r = el.getBoundingClientRect();
      if (r.width && r.height) overlayBoxes.push({ l: r.left - c.left, t: r.top - c.top, r: r.right - c.left, b: r.bottom - c.top });
    }
    return overlayBoxes;
  }

  const near = (box, o, gap) => box.l < o.r + gap && box.r > o.l - gap && box.t < o.b + gap && box.b > o.t - gap;

  // A label's box moved the shortest way clear of the overlays, beside, above or below the
  // one it meets, and kept 8 px inside the canvas; where no such move clears them all, it
  // stays where it was.
  function clearOfOverlays(left, top, w, h) {
    const rects = overlayRects();
    const at = (l, t) => ({ l, t, r: l + w, b: t + h });
    const free = (box) => !rects.some((o) => near(box, o, CLEAR_PX));
    const box = at(left, top);
    if (free(box)) return box;
    let best = box, bestD = Infinity;
    for (const o of rects) {
      if (!near(box, o, CLEAR_PX)) continue;
      for (const [l, t] of [[o.l - CLEAR_PX - w, top], [o.r + CLEAR_PX, top], [left, o.b + CLEAR_PX], [left, o.t - CLEAR_PX - h]]) {
        const c = at(l, t);
        const d = Math.abs(l - left) + Math.abs(t - top);
        if (d < bestD && c.l >= 8 && c.t >= 8 && c.r <= W - 8 && c.b <= H - 8 && free(c)) {
          best = c;
          bestD = d;
        }
      }
    }
    return best;
  }

  // ---- Framing, tween, zoom ----------------------------------------------------------------

  function fitPts(points, instant) {
    fitIntent = points;
    userMoved = false;
    if (!W || !points || !points.length) return;
    let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
    for (const [lon, lat] of points) {
      const y = yOf(lat);
      x0 = Math.min(x0, lon);
      x1 = Math.max(x1, lon);
      y0 = Math.min(y0, y);
      y1 = Math.max(y1, y);
    }
    const bw = Math.max(x1 - x0, 14), bh = Math.max(y1 - y0, 10);
    let s = clamp(Math.min((0.62 * W) / bw, (0.56 * H) / bh), minS(), MAX_FIT);
    // The points keep out from under the overlays across their columns (a chip above them, a
    // footer below): the box goes into the band between those, smaller where it must.
    let top = 0, bottom = H;
    for (const o of overlayRects()) {
      if (o.r <= W / 2 - (bw * s) / 2 || o.l >= W / 2 + (bw * s) / 2) continue;
      if (o.t + o.b < H) top = Math.max(top, o.b + FIT_PAD);
      else bottom = Math.min(bottom, o.t - FIT_PAD);
    }
    if (bh * s > bottom - top) s = clamp((bottom - top) / bh, minS(), MAX_FIT);
    const half = (bh * s) / 2;
    const cy = top + half > bottom - half ? (top + bottom) / 2 : clamp(H / 2, top + half, bottom - half);
    const target = clampView({ x: (x0 + x1) / 2, y: (y0 + y1) / 2 + (cy - H / 2) / s, s });
    if (instant || reduced()) {
      tween = null;
      view = target;
    } else {
      tween = { from: { ...view }, to: target, t0: clock() };
    }
    kick();
  }

  const ease = (k) => (k < 0.5 ? 4 * k * k * k : 1 - (2 - 2 * k) ** 3 / 2);

  function stepTween(now) {
    if (!tween) return;
    const k = clamp((now - tween.t0) / TWEEN_MS, 0, 1);
    const e = ease(k);
    const { from, to } = tween;
    view = clampView({
      x: from.x + (to.x - from.x) * e,
      y: from.y + (to.y - from.y) * e,
      s: Math.exp(Math.log(from.s) + (Math.log(to.s) - Math.log(from.s)) * e),
    });
    if (k >= 1) tween = null;
  }

  // Zooms by f around the pixel (px, py): the point under it stays put.
  function zoomAt(px, py, f) {
    if (!W) return;
    const lon = view.x + (px - W / 2) / view.s;
    const y = view.y - (py - H / 2) / view.s;
    const s = clamp(view.s * f, minS(), MAX_ZOOM);
    tween = null;
    view = clampView({ x: lon - (px - W / 2) / s, y: y + (py - H / 2) / s, s });
    userMoved = true;
    kick();
  }

  // ---- Pointer -----------------------------------------------------------------------------

  // The marker nearest to (px, py) within reach; the earlier one wins a tie.
  function hit(px, py) {
    let best = null, bestD = HIT_PX;
    for (const m of model.markers || []) {
      const p = screen(m);
      const d = Math.hypot(p.x - px, p.y - py);
      if (d < bestD) {
        best = m;
        bestD = d;
      }
    }
    return best;
  }

  function local(e) {
    const r = canvas.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  function onDown(e) {
    try {
      canvas.setPointerCapture(e.pointerId);
    } catch (err) { /* capture is a nicety: the drag works without it */ }
    const p = local(e);
    drag = { sx: p.x, sy: p.y, cx: view.x, cy: view.y, moved: 0 };
  }

  function onMove(e) {
    const p = local(e);
    if (drag) {
      const dx = p.x - drag.sx, dy = p.y - drag.sy;
      drag.moved = Math.max(drag.moved, Math.hypot(dx, dy));
      if (drag.moved > DRAG_PX) {
        tween = null;
        canvas.classList.add('dragging');
        view = clampView({ x: drag.cx - dx / view.s, y: drag.cy + dy / view.s, s: view.s });
        userMoved = true;
        kick();
      }
      return;
    }
    const m = hit(p.x, p.y);
    if ((m && m.key) !== (hover && hover.key)) {
      hover = m;
      canvas.style.cursor = m ? 'pointer' : '';
      kick();
    }
  }

  function onUp(e) {
    if (!drag) return;
    const p = local(e);
    const moved = Math.max(drag.moved, Math.hypot(p.x - drag.sx, p.y - drag.sy));
    drag = null;
    canvas.classList.remove('dragging');
    if (moved <= DRAG_PX) {
      const m = hit(p.x, p.y);
      if (m) pick(m.key);
    }
    kick();
  }

  function onCancel() {
    drag = null;
    canvas.classList.remove('dragging');
  }

  function onLeave() {
    if (!hover) return;
    hover = null;
    canvas.style.cursor = '';
    kick();
  }

  function onWheel(e) {
    e.preventDefault();
    const p = local(e);
    zoomAt(p.x, p.y, Math.exp(-0.0015 * e.deltaY));
  }

  // ---- Frame loop --------------------------------------------------------------------------

  function kick() {
    if (raf || paused || !canvas) return;
    raf = requestAnimationFrame(frame);
  }

  function idle() {
    idleT = 0;
    kick();
  }

  function frame() {
    raf = 0;
    if (!W || !docVisible || paused) return;
    const now = clock();
    const moving = !!tween || !!(drag && drag.moved > DRAG_PX);
    if (!moving && now - lastFrame < IDLE_MS - 4) {
      if (!idleT) idleT = setTimeout(idle, IDLE_MS);
      return;
    }
    stepTween(now);
    draw(now);
    lastFrame = now;
    if (moving) raf = requestAnimationFrame(frame);
    else if (!reduced() && !idleT) idleT = setTimeout(idle, IDLE_MS);
  }

  // ---- Drawing -----------------------------------------------------------------------------

  // Paints the land dots of a view into a context as big as the canvas: one path, thinned by
  // the level of detail and limited to the view, then the top and bottom faded out. It uses
  // nothing from outside its arguments, as it also runs, from its source, in the painter.
  function paintDots(c, dots, geo, view, W, H, ratio) {
    c.setTransform(ratio, 0, 0, ratio, 0, 0);
    c.clearRect(0, 0, W, H);
    const { s } = view;
    const gap = geo.step * s;
    const lod = gap >= 4.5 ? 1 : 2 * gap >= 4.5 ? 2 : 3 * gap >= 4.5 ? 3 : 4;
    const r = Math.max(0.8, Math.min(2.6, gap * lod * 0.24));
    const square = r < 1.3;
    const xMin = view.x - W / 2 / s - 1, xMax = view.x + W / 2 / s + 1;
    const yMin = view.y - H / 2 / s - 1, yMax = view.y + H / 2 / s + 1;
    const rowFirst = Math.max(0, Math.floor((geo.y1 - yMax) / geo.step));
    const rowLast = Math.min(geo.rows - 1, Math.ceil((geo.y1 - yMin) / geo.step));
    c.beginPath();
    for (let row = rowFirst; row <= rowLast; row++) {
      if (row % lod) continue;
      for (let i = dots.rowStart[row], end = dots.rowStart[row + 1]; i < end; i++) {
        if (lod > 1 && dots.col[i] % lod) continue;
        const dx = dots.x[i];
        if (dx < xMin || dx > xMax) continue;
        const dy = dots.y[i];
        if (dy < yMin || dy > yMax) continue;
        const px = W / 2 + (dx - view.x) * s, py = H / 2 - (dy - view.y) * s;
        if (square) {
          c.rect(px - r, py - r, 2 * r, 2 * r);
        } else {
          c.moveTo(px + r, py);
          c.arc(px, py, r, 0, 2 * Math.PI);
        }
      }
    }
    c.fillStyle = 'rgba(178,186,216,.16)';
    c.fill();

    c.globalCompositeOperation = 'destination-out';
    const top = c.createLinearGradient(0, 0, 0, geo.fade);
    top.addColorStop(0, 'rgba(0,0,0,1)');
    top.addColorStop(1, 'rgba(0,0,0,0)');
    c.fillStyle = top;
    c.fillRect(0, 0, W, geo.fade);
    const bottom = c.createLinearGradient(0, H, 0, H - geo.fade);
    bottom.addColorStop(0, 'rgba(0,0,0,1)');
    bottom.addColorStop(1, 'rgba(0,0,0,0)');
    c.fillStyle = bottom;
    c.fillRect(0, H - geo.fade, W, geo.fade);
    c.globalCompositeOperation = 'source-over';
  }

  const GEO_OF_DOTS = { step: STEP, y1: DATA.y1, rows: DATA.rows, fade: FADE };

  // The painter: a worker that paints a layer into an offscreen canvas and hands it back as a
  // bitmap. Tens of thousands of dots take a frame's time many times over at a pixel ratio of
  // 2; painted there, they never hold up a frame, and the picture is the same.
  const PAINTER_SOURCE = `'use strict';
const paintDots = ${paintDots};
let dots = null, canvas = null;
onmessage = (e) => {
  const m = e.data;
  if (m.dots) {
    dots = m.dots;
    return;
  }
  if (!canvas || canvas.width !== m.pw || canvas.height !== m.ph) canvas = new OffscreenCanvas(m.pw, m.ph);
  paintDots(canvas.getContext('2d'), dots, m.geo, m.view, m.W, m.H, m.ratio);
  const img = canvas.transferToImageBitmap();
  postMessage({ key: m.key, view: m.view, W: m.W, H: m.H, ratio: m.ratio, img }, [img]);
};
`;

  function startPainter() {
    if (painter !== undefined) return painter;
    painter = null;
    if (typeof Worker !== 'function' || typeof OffscreenCanvas !== 'function' || typeof Blob !== 'function'
      || typeof URL === 'undefined' || typeof URL.createObjectURL !== 'function') return null;
    try {
      const w = new Worker(URL.createObjectURL(new Blob([PAINTER_SOURCE], { type: 'text/javascript' })));
      w.onmessage = painted;
      // A painter that fails leaves the painting to the page, as where there is none.
      w.onerror = () => {
        painter = null;
        asked = null;
        kick();
      };
      w.postMessage({ dots });
      painter = w;
    } catch (e) {
      painter = null;
    }
    return painter;
  }

  const layerKey = () => `${view.x.toFixed(4)},${view.y.toFixed(4)},${view.s.toFixed(5)},${canvas.width},${canvas.height}`;

  // Asks for the layer of the view as it is now, unless the painter is busy: it then asks
  // again when it hands its layer back.
  function askPainter() {
    if (!painter || asked) return;
    asked = layerKey();
    painter.postMessage({ key: asked, view: { ...view }, W, H, ratio, pw: canvas.width, ph: canvas.height, geo: GEO_OF_DOTS });
  }

  function painted(e) {
    const m = e.data;
    asked = null;
    if (layer && layer.img !== m.img && typeof layer.img.close === 'function') layer.img.close();
    layer = m;
    if (canvas && m.key !== layerKey()) askPainter();
    kick();
  }

  // The dots of the view onto the cleared canvas. The layer of the very view is copied as it
  // is; while the painter paints that one, the last layer is moved and scaled to the view,
  // so the map follows the pointer at once and sharpens when the layer comes. With no layer
  // yet, or no painter, the layer is painted here.
  function drawDots() {
    const key = layerKey();
    if (!layer || (layer.key !== key && !startPainter())) {
      let img = layer && layer.img instanceof HTMLCanvasElement ? layer.img : document.createElement('canvas');
      // Setting a canvas's size allocates a new bitmap even when the size is the same.
      if (img.width !== canvas.width || img.height !== canvas.height) {
        img.width = canvas.width;
        img.height = canvas.height;
      }
      const c = img.getContext('2d');
      if (c) paintDots(c, dots, GEO_OF_DOTS, view, W, H, ratio);
      layer = { img, key, view: { ...view }, W, H, ratio };
    }
    if (layer.key === key) {
      ctx.drawImage(layer.img, 0, 0);
      return;
    }
    askPainter();
    const k = view.s / layer.view.s;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    // Filtering the whole layer would cost a good part of a frame, for a picture that lasts
    // only until the painter's layer comes.
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(layer.img,
      W / 2 + (layer.view.x - view.x) * view.s - (layer.W / 2) * k,
      H / 2 - (layer.view.y - view.y) * view.s - (layer.H / 2) * k,
      layer.W * k, layer.H * k);
    ctx.imageSmoothingEnabled = true;
  }

  const rgba = (c, a) => `rgba(${c[0]},${c[1]},${c[2]},${a})`;

  function pulses(p, c, period, t) {
    ctx.lineWidth = 1.5;
    for (let k = 0; k < 3; k++) {
      const ph = (((t / period + k / 3) % 1) + 1) % 1;
      ctx.beginPath();
      ctx.arc(p.x, p.y, 7 + 30 * ph, 0, 2 * Math.PI);
      ctx.strokeStyle = rgba(c, (1 - ph) * 0.55);
      ctx.stroke();
    }
  }

  function disc(p, r, fill, line, width) {
    ctx.beginPath();
    ctx.arc(p.x, p.y, r, 0, 2 * Math.PI);
    ctx.fillStyle = fill;
    ctx.fill();
    if (line) {
      ctx.lineWidth = width;
      ctx.strokeStyle = line;
      ctx.stroke();
    }
  }

  // A text label in a rounded pill whose bottom lies 14 px above the anchor, kept 8 px
  // inside the canvas.
  function pill(text, ax, ay, border = 'rgba(255,255,255,.14)') {
    ctx.font = PILL_FONT;
    const w = ctx.measureText(text).width + 20, h = 26;
    const { l: left, t: top } = clearOfOverlays(Math.max(8, Math.min(ax - w / 2, W - 8 - w)),
      Math.max(8, Math.min(ay - h - 14, H - 8 - h)), w, h);
    ctx.beginPath();
    if (ctx.roundRect) ctx.roundRect(left, top, w, h, 8);
    else ctx.rect(left, top, w, h);
    ctx.fillStyle = 'rgba(12,14,21,.92)';
    ctx.fill();
    ctx.lineWidth = 1;
    ctx.strokeStyle = border;
    ctx.stroke();
    const capH = ctx.measureText('H').actualBoundingBoxAscent || 8.6;
    ctx.fillStyle = '#eef0f7';
    ctx.textBaseline = 'alphabetic';
    ctx.fillText(text, left + 10, top + (h + capH) / 2);
  }

  function quad(a, c, b, q) {
    const u = 1 - q;
    return { x: u * u * a.x + 2 * u * q * c.x + q * q * b.x, y: u * u * a.y + 2 * u * q * c.y + q * q * b.y };
  }

  function route(home, ap, on, t) {
    const dx = ap.x - home.x, dy = ap.y - home.y;
    const d = Math.hypot(dx, dy);
    // Of the two normals, the one that points up the screen.
    let nx = -dy / d, ny = dx / d;
    if (ny > 0) {
      nx = -nx;
      ny = -ny;
    }
    const c = { x: (home.x + ap.x) / 2 + 0.3 * d * nx, y: (home.y + ap.y) / 2 + 0.3 * d * ny };
    const curve = () => {
      ctx.beginPath();
      ctx.moveTo(home.x, home.y);
      ctx.quadraticCurveTo(c.x, c.y, ap.x, ap.y);
    };
    curve();
    ctx.setLineDash([2, 5]);
    ctx.lineWidth = 1.4;
    ctx.strokeStyle = 'rgba(255,255,255,.22)';
    ctx.stroke();
    if (on) {
      const g = ctx.createLinearGradient(home.x, home.y, ap.x, ap.y);
      g.addColorStop(0, 'rgba(255,255,255,.3)');
      g.addColorStop(1, 'rgba(61,220,151,1)');
      curve();
      ctx.setLineDash([12, 8]);
      ctx.lineDashOffset = -((t / 35) % 20);
      ctx.lineWidth = 2;
      ctx.strokeStyle = g;
      ctx.stroke();
      ctx.lineDashOffset = 0;
    } else {
      const p = (t % 1100) / 1100;
      for (let k = 0; k < 16; k++) {
        const q = p - 0.013 * k;
        if (q < 0) break;
        const pt = quad(home, c, ap, q);
        disc(pt, 2.8 * (1 - k / 16) + 0.6, `rgba(255,90,160,${(1 - k / 16) * 0.95})`);
      }
    }
    ctx.setLineDash([]);
  }

  function draw(t) {
    if (!ctx || !W) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    drawDots();
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);

    const { home, active } = model;
    const hp = home ? screen(home) : null;
    const ap = active ? screen(active) : null;
    const colour = !active ? RED : active.status === 'on' ? GREEN : active.status === 'connecting' ? PINK : RED;
    const on = !!active && active.status === 'on';

    if (hp || ap) {
      const f = ap || hp;
      const R = clamp(10 * view.s, 70, 210) * (1 + 0.04 * Math.sin(t / 700));
      const g = ctx.createRadialGradient(f.x, f.y, 0, f.x, f.y, R);
      g.addColorStop(0, rgba(colour, 0.95));
      g.addColorStop(0.4, rgba(colour, 0.4));
      g.addColorStop(1, rgba(colour, 0));
      ctx.globalCompositeOperation = 'source-atop';
      ctx.fillStyle = g;
      ctx.fillRect(f.x - R, f.y - R, 2 * R, 2 * R);
      ctx.globalCompositeOperation = 'source-over';
    }

    if (hp && ap && Math.hypot(ap.x - hp.x, ap.y - hp.y) > 24) route(hp, ap, on, t);

    for (const m of model.markers || []) {
      if (active && m.key === active.key) continue;
      const p = screen(m);
      if (p.x < -20 || p.x > W + 20 || p.y < -20 || p.y > H + 20) continue;
      const over = !!hover && hover.key === m.key;
      disc(p, over ? 6 : 4.6, '#0b0c12', over ? '#fff' : 'rgba(235,238,250,.7)', 1.6);
      disc(p, 1.8, over ? '#ff5aa0' : 'rgba(235,238,250,.9)');
    }

    if (ap) {
      pulses(ap, colour, on ? 2200 : 1100, t);
      disc(ap, 6.5, rgba(colour, 1), '#fff', 2.2);
    }

    if (hp) {
      if (!ap) pulses(hp, RED, 2600, t);
      if (!ap || Math.hypot(ap.x - hp.x, ap.y - hp.y) > 12) {
        disc(hp, 5, '#fff');
        ctx.beginPath();
        ctx.arc(hp.x, hp.y, 9, 0, 2 * Math.PI);
        ctx.lineWidth = 1.5;
        ctx.strokeStyle = 'rgba(255,255,255,.3)';
        ctx.stroke();
      }
    }

    if (ap) {
      pill(active.label, ap.x, ap.y, on ? 'rgba(61,220,151,.5)' : 'rgba(255,45,122,.5)');
      if (hp && Math.hypot(ap.x - hp.x, ap.y - hp.y) > 60) pill(home.label, hp.x, hp.y + 44);
    } else if (hp) {
      pill(home.label, hp.x, hp.y, 'rgba(255,93,115,.45)');
    }

    if (hover && !(active && hover.key === active.key)) {
      const p = screen(hover);
      pill(hover.label, p.x, p.y);
    }
  }

  // ---- Operations --------------------------------------------------------------------------

  function resize() {
    if (!canvas) return;
    W = canvas.clientWidth;
    if (!W) {
      W = 0;
      return;
    }
    H = canvas.clientHeight;
    overlayBoxes = null;
    ratio = Math.min(2, window.devicePixelRatio || 1);
    canvas.width = Math.round(W * ratio);
    canvas.height = Math.round(H * ratio);
    tween = null;
    if (fitIntent && !userMoved) fitPts(fitIntent, true);
    else view = clampView(view);
    const now = clock();
    draw(now);
    lastFrame = now;
    kick();
  }

  function init(el, onPick) {
    canvas = el;
    ctx = canvas.getContext('2d');
    if (typeof onPick === 'function') pick = onPick;
    if (typeof ResizeObserver !== 'undefined' && canvas.parentElement) {
      new ResizeObserver(() => resize()).observe(canvas.parentElement);
    }
    canvas.addEventListener('pointerdown', onDown);
    canvas.addEventListener('pointermove', onMove);
    canvas.addEventListener('pointerup', onUp);
    canvas.addEventListener('pointercancel', onCancel);
    canvas.addEventListener('pointerleave', onLeave);
    canvas.addEventListener('wheel', onWheel, { passive: false });
    document.addEventListener('visibilitychange', () => {
      docVisible = document.visibilityState !== 'hidden';
      if (docVisible) kick();
    });
    if (document.fonts && document.fonts.ready) {
      document.fonts.ready.then(() => {
        overlayBoxes = null;
        kick();
      }, () => {});
    }
  }

  function setModel(m) {
    model = { home: (m && m.home) || null, markers: (m && m.markers) || [], active: (m && m.active) || null };
    // The page redraws its overlays with a new model.
    overlayBoxes = null;
    if (hover) {
      hover = model.markers.find((k) => k.key === hover.key) || null;
      // The pointer no longer lies over a marker that this model has.
      if (!hover && canvas) canvas.style.cursor = '';
    }
    kick();
  }

  function setPaused(p) {
    paused = !!p;
    if (paused) {
      if (raf) cancelAnimationFrame(raf);
      clearTimeout(idleT);
      raf = 0;
      idleT = 0;
    } else {
      kick();
    }
  }

  // The elements that float over the canvas: labels keep clear of them, framed points keep
  // out from under those above and below.
  function setOverlays(list) {
    overlays = Array.from(list || []);
    overlayBoxes = null;
    kick();
  }

  return {
    init,
    setModel,
    setOverlays,
    setPaused,
    fit: (points, instant) => fitPts(points, instant),
    zoom: (f) => zoomAt(W / 2, H / 2, f),
    resize,
  };
})();
