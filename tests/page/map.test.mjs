// The map widget: projection, framing, zoom and pan limits, picking, what a frame draws, the
// dots layer, and when frames are drawn at all.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadMap } from './page_scope.mjs';

const DEG = Math.PI / 180;
const yOf = (lat) => Math.log(Math.tan(Math.PI / 4 + (Math.max(-80, Math.min(84, lat)) * DEG) / 2)) / DEG;
const YTOP = 169.2981, YBOT = -68.0019;
const near = (a, b, eps = 1e-6, msg) => assert.ok(Math.abs(a - b) <= eps, `${msg || ''} ${a} ≠ ${b}`);
const MOSCOW = { lon: 37.62, lat: 55.75, label: 'You · Moscow' };
const DE = { key: 'DE', lon: 8.68, lat: 50.11, label: 'Germany' };
const NL = { key: 'NL', lon: 4.9, lat: 52.37, label: 'Netherlands' };

// A land mask with every bit of the grid set, so every dot of the view is drawn.
function allLand() {
  const bytes = Buffer.alloc(21781, 0xff);
  bytes[bytes.length - 1] = 0x3f;
  return { step: 0.7, y1: 168.9481, cols: 514, rows: 339, bits: bytes.toString('base64') };
}

// The view stays inside the data edges.
function assertInside(m, w, h) {
  const v = m.view();
  assert.ok(v.x - w / 2 / v.s >= -180 - 1e-9 && v.x + w / 2 / v.s <= 180 + 1e-9, `x ${v.x} at ${v.s}`);
  const tall = h / v.s >= YTOP - YBOT;
  if (tall) near(v.y, (YTOP + YBOT) / 2);
  else assert.ok(v.y - h / 2 / v.s >= YBOT - 1e-9 && v.y + h / 2 / v.s <= YTOP + 1e-9, `y ${v.y} at ${v.s}`);
}

test('the projection: Mercator y of the latitude clamped to −80…84, and a place\'s canvas position', () => {
  const m = loadMap();
  for (const [lat, y] of [[0, 0], [52, 61.0866], [84, 168.9481], [85, 168.9481], [-80, -139.5866], [-89, -139.5866]]) {
    near(m.scope(`yOf(${lat})`), y, 1e-4, `lat ${lat}`);
  }
  near(m.scope('YTOP'), YTOP, 1e-9);
  near(m.scope('YBOT'), YBOT, 1e-9);
  m.api.resize();
  assert.deepEqual(m.view(), { x: 25, y: yOf(52), s: 8 });
  assert.deepEqual(m.screen(25, 52), { x: 400, y: 250 });
  const p = m.screen(35, 60);
  near(p.x, 480);
  near(p.y, 250 - (yOf(60) - yOf(52)) * 8);
  m.close();
});

test('zooming stops at 30 px per degree and where the land just fills the canvas; the view never leaves the data', () => {
  for (const [w, h] of [[800, 500], [400, 600]]) {
    const m = loadMap({ width: w, height: h });
    m.api.resize();
    const minS = Math.max(w / 360, h / (YTOP - YBOT));
    for (let i = 0; i < 20; i++) m.api.zoom(1 / 1.4);
    near(m.view().s, minS);
    assertInside(m, w, h);
    for (let i = 0; i < 20; i++) m.api.zoom(1.4);
    assert.equal(m.view().s, 30);
    // Dragging far towards every corner stops at the edges.
    for (const [dx, dy] of [[5000, 5000], [-5000, -5000], [5000, -5000]]) {
      m.press(200, 200);
      m.move(200 + dx, 200 + dy);
      m.release(200 + dx, 200 + dy);
      assertInside(m, w, h);
    }
    m.close();
  }
});

test('the wheel zooms around the pointer and keeps the page from scrolling', () => {
  const m = loadMap();
  m.api.resize();
  const place = m.at(200, 150);
  const s0 = m.view().s;
  const ev = m.wheel(200, 150, -200);
  assert.equal(ev.defaultPrevented, true);
  near(m.view().s, s0 * Math.exp(0.3));
  const p = m.screen(...place);
  near(p.x, 200, 1e-6);
  near(p.y, 150, 1e-6);
  m.close();
});

test('framing: the box of the points with its least size, the scale limits, a fit before the canvas has a size', () => {
  const W = 800, H = 500;
  const cases = [
    // [points, want centre x, want centre y, want s]
    // Around a Finnish city: the box 28 degrees wide, 7 below and 6 above.
    [[[10.94, 53.17], [38.94, 66.17]], 24.94, (yOf(53.17) + yOf(66.17)) / 2,
      Math.min((0.62 * W) / 28, (0.56 * H) / (yOf(66.17) - yOf(53.17)))],
    // Two close points: at least 14 by 10 degrees, here held at the largest framing scale.
    [[[24, 59], [25, 60]], 24.5, (yOf(59) + yOf(60)) / 2, 22],
    // Moscow and Germany.
    [[[37.62, 55.75], [8.68, 50.11]], (37.62 + 8.68) / 2, (yOf(55.75) + yOf(50.11)) / 2,
      Math.min((0.62 * W) / (37.62 - 8.68), (0.56 * H) / Math.max(10, yOf(55.75) - yOf(50.11)))],
  ];
  for (const [points, x, y, s] of cases) {
    const m = loadMap({ width: W, height: H });
    m.api.resize();
    m.api.fit(points, true);
    const v = m.view();
    near(v.x, x, 1e-9, 'x');
    near(v.y, y, 1e-9, 'y');
    near(v.s, s, 1e-9, 's');
    m.close();
  }

  // The whole world at once is held at the smallest scale, centred.
  const world = loadMap({ width: W, height: H });
  world.api.resize();
  world.api.fit([[-170, -50], [170, 80]], true);
  near(world.view().s, W / 360);
  near(world.view().x, 0);
  world.close();

  // Without a size the fit waits for the next resize, which frames it at once.
  const m = loadMap({ width: 0, height: 0 });
  m.api.resize();
  m.api.fit([[10.94, 53.17], [38.94, 66.17]]);
  assert.deepEqual(m.view(), { x: 25, y: yOf(52), s: 8 });
  m.setSize(W, H);
  m.api.resize();
  near(m.view().x, 24.94, 1e-9);
  assert.equal(m.scope('tween'), null);
  m.close();
});

test('a fit glides for 1.1 s, the scale moving geometrically; with reduced motion it jumps', async () => {
  const m = loadMap();
  m.api.resize();
  const from = m.view();
  m.api.fit([[100, 10], [130, 40]]);
  assert.deepEqual(m.view(), from, 'nothing moves before the first frame');
  const to = m.scope('tween.to');
  await m.advance(550);
  const mid = m.view();
  // Halfway the easing stands at one half: the centre halfway, the scale at the geometric mean.
  const k = m.scope('lastFrame') / 1100;
  assert.ok(k > 0.45 && k <= 0.5, `k ${k}`);
  const e = 4 * k ** 3;
  near(mid.x, from.x + (to.x - from.x) * e, 1e-9);
  near(mid.s, Math.exp(Math.log(from.s) + (Math.log(to.s) - Math.log(from.s)) * e), 1e-9);
  await m.advance(600);
  for (const k of ['x', 'y', 's']) near(m.view()[k], to[k], 1e-9, k);
  assert.equal(m.scope('tween'), null);
  m.close();

  const r = loadMap({ reducedMotion: true });
  r.api.resize();
  r.api.fit([[100, 10], [130, 40]]);
  near(r.view().x, 115, 1e-9);
  assert.equal(r.scope('tween'), null);
  r.close();
});

test('after the user zooms, a resize keeps the view; a new fit frames again on every resize', () => {
  const m = loadMap();
  m.api.resize();
  const pts = [[10.94, 53.17], [38.94, 66.17]];
  m.api.fit(pts, true);
  m.setSize(600, 400);
  m.api.resize();
  near(m.view().s, Math.min((0.62 * 600) / 28, (0.56 * 400) / (yOf(66.17) - yOf(53.17))), 1e-9, 'reframed');

  m.api.zoom(1.4);
  const zoomed = m.view();
  m.setSize(700, 450);
  m.api.resize();
  assert.deepEqual(m.view(), zoomed, 'only clamped');

  m.api.fit(pts, true);
  m.setSize(800, 500);
  m.api.resize();
  near(m.view().s, Math.min((0.62 * 800) / 28, (0.56 * 500) / (yOf(66.17) - yOf(53.17))), 1e-9, 'reframed again');
  m.close();
});

test('picking: a click within 16 px picks the nearest marker; a press that moves 4 px pans instead', () => {
  const m = loadMap();
  m.api.resize();
  // At 10 px per degree round the origin, the equator is the middle row and a degree 10 px.
  m.scope('view = { x: 0, y: 0, s: 10 }');
  const markers = [
    { key: 'A', lon: -10, lat: 0, label: 'A' },   // at 300, 250
    { key: 'B', lon: -8, lat: 0, label: 'B' },    // at 320, 250
    { key: 'C', lon: 20, lat: 0, label: 'C' },    // at 600, 250
  ];
  m.api.setModel({ home: null, markers, active: null });
  const click = (x0, y0, x1 = x0, y1 = y0) => {
    m.press(x0, y0);
    m.move(x1, y1);
    m.release(x1, y1);
  };
  const cases = [
    // [press, release, picked]
    [[615, 250], null, ['C']],          // 15 px away
    [[616, 250], null, []],             // 16 px away
    [[612, 239], null, []],             // 16.3 px away, diagonally
    [[310, 250], null, ['A']],          // a tie keeps the earlier marker
    [[312, 250], null, ['B']],          // the nearer of two within reach
    [[600, 250], [603, 250], ['C']],    // moved 3 px: still a click
  ];
  for (const [[x, y], to, want] of cases) {
    m.picks.length = 0;
    click(x, y, ...(to || [x, y]));
    assert.deepEqual(m.picks, want, `${x},${y}`);
  }

  m.picks.length = 0;
  const before = m.view();
  m.press(600, 250);
  m.move(604, 250);
  assert.ok(m.canvas.classList.contains('dragging'));
  m.release(604, 250);
  assert.deepEqual(m.picks, []);
  assert.ok(!m.canvas.classList.contains('dragging'));
  near(m.view().x, before.x - 4 / before.s, 1e-9);
  assert.equal(m.scope('userMoved'), true);
  m.close();
});

test('hovering a marker shows the pointer cursor and its label; leaving the canvas clears it', async () => {
  const m = loadMap();
  m.api.resize();
  const [lon, lat] = m.at(500, 300);
  m.api.setModel({ home: null, markers: [{ key: 'NL', lon, lat, label: 'Netherlands · 40 ms' }], active: null });
  m.move(505, 300);
  assert.equal(m.canvas.style.cursor, 'pointer');
  await m.advance(100);
  const texts = () => m.ctx().log.filter((c) => c.op === 'fillText').map((c) => c.args[0]);
  assert.ok(texts().includes('Netherlands · 40 ms'));
  m.leave();
  assert.equal(m.canvas.style.cursor, '');
  m.ctx().log.length = 0;
  await m.advance(100);
  assert.ok(!texts().includes('Netherlands · 40 ms'));

  // A new model that drops the hovered marker takes the pointer cursor with it; one that
  // keeps it keeps the cursor.
  const marker = { key: 'NL', lon, lat, label: 'Netherlands' };
  m.api.setModel({ home: null, markers: [marker], active: null });
  m.move(505, 300);
  m.api.setModel({ home: null, markers: [{ ...marker, label: 'Netherlands · 41 ms' }], active: null });
  assert.equal(m.canvas.style.cursor, 'pointer');
  m.api.setModel({ home: null, markers: [], active: null });
  assert.equal(m.canvas.style.cursor, '');
  assert.equal(m.scope('hover'), null);
  m.close();
});

// The calls of the last frame drawn on the canvas.
function lastFrame(m) {
  const log = m.ctx().log;
  const at = log.map((c) => c.op).lastIndexOf('drawImage');
  return log.slice(at);
}
const arcs = (frame, r) => frame.filter((c) => c.op === 'arc' && Math.abs(c.args[2] - r) < 1e-9);
const fills = (frame) => frame.filter((c) => c.op === 'fill');
function sameRadii(got, want) {
  assert.equal(got.length, want.length);
  const a = [...got].sort((p, q) => p - q), b = [...want].sort((p, q) => p - q);
  a.forEach((r, i) => near(r, b[i], 1e-9, 'ring'));
}

test('connected to Germany from Moscow: an upward route with dashes flowing to Germany, the green point in place of its marker, home\'s label below home', async () => {
  const m = loadMap();
  m.api.resize();
  const active = { key: 'DE', lon: DE.lon, lat: DE.lat, label: 'Germany · 40 ms', status: 'on' };
  m.api.setModel({ home: MOSCOW, markers: [DE, NL], active });
  m.api.fit([[MOSCOW.lon, MOSCOW.lat], [DE.lon, DE.lat]], true);
  await m.advance(100);
  let f = lastFrame(m);
  const home = m.screen(MOSCOW.lon, MOSCOW.lat), de = m.screen(DE.lon, DE.lat), nl = m.screen(NL.lon, NL.lat);

  const curve = f.find((c) => c.op === 'quadraticCurveTo');
  assert.ok(curve.args[1] < Math.min(home.y, de.y), 'the route bows up the screen');
  near(curve.args[2], de.x);
  const strokes = f.filter((c) => c.op === 'stroke' && c.dash.length);
  assert.deepEqual(strokes.map((c) => [c.dash, c.lineWidth]), [[[2, 5], 1.4], [[12, 8], 2]]);

  // The marker of Germany is not drawn; the Netherlands' is; the active point is green.
  const markersAt = arcs(f, 4.6).map((c) => [c.args[0], c.args[1]]);
  assert.deepEqual(markersAt, [[nl.x, nl.y]]);
  const point = arcs(f, 6.5)[0];
  assert.deepEqual([point.args[0], point.args[1]], [de.x, de.y]);
  assert.ok(fills(f).some((c) => c.fillStyle === 'rgba(61,220,151,1)'));

  // Pulses every 2.2 s: three rings a third of a period apart.
  const t = m.scope('lastFrame');
  const rings = f.filter((c) => c.op === 'arc' && c.args[0] === de.x && c.args[1] === de.y && c.args[2] >= 7 && c.args[2] <= 37);
  const want = [0, 1, 2].map((k) => 7 + 30 * ((t / 2200 + k / 3) % 1));
  sameRadii(rings.map((c) => c.args[2]), want);

  // Home's label hangs below home, the server's above the server.
  const pills = f.filter((c) => c.op === 'roundRect');
  assert.equal(pills.length, 2);
  assert.ok(pills[0].args[1] < de.y && pills[1].args[1] > home.y, 'labels above Germany and below home');

  // Between two frames within one pattern length the dash offset moves on, towards Germany.
  const offset1 = strokes[1].dashOffset;
  await m.advance(200);
  f = lastFrame(m);
  const offset2 = f.filter((c) => c.op === 'stroke' && c.dash[0] === 12)[0].dashOffset;
  const dt = m.scope('lastFrame') - t;
  near(((offset1 - offset2) % 20 + 20) % 20, (dt / 35) % 20, 1e-6);
  m.close();
});

test('connecting: pink pulses every 1.1 s and a comet; close to home no route, closer still no home disc', async () => {
  const m = loadMap();
  m.api.resize();
  const tallinn = { lon: 24.75, lat: 59.44, label: 'You · Tallinn' };
  const fi = { key: 'FI', lon: 24.94, lat: 60.17, label: 'Finland', status: 'connecting' };
  m.api.setModel({ home: tallinn, markers: [], active: fi });
  m.api.fit([[fi.lon - 14, fi.lat - 7], [fi.lon + 14, fi.lat + 6]], true);
  await m.advance(100);
  const cases = [
    // [scale, route drawn, home disc drawn]
    [30, true, true],
    [22, true, true],
    [14, false, true],
    [8, false, false],
  ];
  for (const [s, route, disc] of cases) {
    m.scope(`view = { x: ${fi.lon}, y: yOf(${fi.lat}), s: ${s} }`);
    await m.advance(100);
    const f = lastFrame(m);
    const d = Math.hypot(...Object.values(m.screen(fi.lon, fi.lat)).map((v, i) => v - Object.values(m.screen(tallinn.lon, tallinn.lat))[i]));
    assert.equal(d > 24, route, `distance ${d} at ${s}`);
    assert.equal(f.some((c) => c.op === 'quadraticCurveTo'), route, `route at ${s}`);
    assert.equal(f.some((c) => c.op === 'fill' && c.fillStyle.startsWith('rgba(255,90,160')), route, `comet at ${s}`);
    assert.equal(arcs(f, 5).length, disc ? 1 : 0, `home disc at ${s}`);
    assert.ok(fills(f).some((c) => c.fillStyle === 'rgba(255,45,122,1)'), 'pink point');
    const t = m.scope('lastFrame');
    const fiAt = m.screen(fi.lon, fi.lat);
    const rings = f.filter((c) => c.op === 'arc' && c.args[0] === fiAt.x && c.args[2] >= 7 && c.args[2] <= 37).map((c) => c.args[2]);
    sameRadii(rings, [0, 1, 2].map((k) => 7 + 30 * ((t / 1100 + k / 3) % 1)));
  }
  m.close();
});

test('frames: about 30 a second while idle, none while paused or hidden, none by themselves under reduced motion', async () => {
  const frames = (m) => m.ctx().log.filter((c) => c.op === 'drawImage').length;
  const m = loadMap();
  m.api.resize();
  m.api.setModel({ home: MOSCOW, markers: [DE], active: null });
  await m.advance(100);
  let n = frames(m);
  await m.advance(1000);
  const idle = frames(m) - n;
  // 33 ms between frames plus the wait for the display's next frame (16 ms here).
  assert.ok(idle >= 18 && idle <= 31, `idle frames ${idle}`);

  m.api.setPaused(true);
  n = frames(m);
  m.api.setModel({ home: MOSCOW, markers: [], active: null });
  m.api.zoom(1.4);
  await m.advance(1000);
  assert.equal(frames(m), n, 'paused');
  m.api.setPaused(false);
  await m.advance(100);
  assert.ok(frames(m) > n, 'resumed');

  m.setHidden(true);
  await m.advance(50);
  n = frames(m);
  await m.advance(1000);
  assert.equal(frames(m), n, 'hidden');
  m.setHidden(false);
  await m.advance(100);
  assert.ok(frames(m) > n, 'shown again');
  m.close();

  const r = loadMap({ reducedMotion: true });
  r.api.resize();
  r.api.setModel({ home: MOSCOW, markers: [DE], active: null });
  await r.advance(100);
  n = frames(r);
  await r.advance(2000);
  assert.equal(frames(r), n, 'nothing moves by itself');
  r.move(10, 10);
  r.api.zoom(1.4);
  await r.advance(100);
  assert.ok(frames(r) > n, 'a user action draws');
  r.close();
});

test('the dots layer: level of detail and dot shape by scale, only the view, one fill, faded edges, kept while the view stands', async () => {
  const cases = [
    // [scale, level, radius, squares, canvas size]
    [10, 1, 0.7 * 10 * 0.24, false],
    [20, 1, 2.6, false],
    [6.43, 1, 0.7 * 6.43 * 0.24, true],
    [4, 2, 0.7 * 4 * 2 * 0.24, false],
    [3, 3, 0.7 * 3 * 3 * 0.24, false],
    [2.5, 3, 0.7 * 2.5 * 3 * 0.24, true],
    [2, 4, 0.7 * 2 * 4 * 0.24, false, [700, 400]],
  ];
  const m = loadMap({ mapData: allLand() });
  for (const [s, lod, r, squares, [W, H] = [800, 500]] of cases) {
    m.setSize(W, H);
    m.api.resize();
    m.scope(`view = clampView({ x: 20, y: 50, s: ${s} })`);
    assert.equal(m.view().s, s);
    await m.advance(100);
    const layer = m.layers().at(-1).log;
    const start = layer.map((c) => c.op).lastIndexOf('clearRect');
    const ops = layer.slice(start);
    const shapes = ops.filter((c) => c.op === (squares ? 'rect' : 'arc'));
    assert.ok(shapes.length > 100, `dots at ${s}`);
    assert.equal(ops.filter((c) => c.op === (squares ? 'arc' : 'rect')).length, 0, `one shape at ${s}`);
    const v = m.view();
    for (const c of shapes) {
      const px = squares ? c.args[0] + c.args[2] / 2 : c.args[0];
      const py = squares ? c.args[1] + c.args[3] / 2 : c.args[1];
      near(squares ? c.args[2] / 2 : c.args[2], r, 1e-9, `radius at ${s}`);
      const x = v.x + (px - W / 2) / v.s, y = v.y - (py - H / 2) / v.s;
      const row = Math.round((168.9481 - y) / 0.7);
      const col = Math.round((x + 180) / 0.7 - (row % 2 ? 0.5 : 0) - 0.25);
      assert.ok(row % lod === 0 && col % lod === 0, `row ${row} col ${col} at level ${lod}`);
      assert.ok(px > -v.s - 3 && px < W + v.s + 3 && py > -v.s - 3 && py < H + v.s + 3, `inside the view at ${s}`);
    }
    const paint = ops.filter((c) => c.op === 'fill' || c.op === 'fillRect');
    assert.deepEqual(paint.map((c) => [c.op, c.comp, c.op === 'fill' ? c.fillStyle : c.args]), [
      ['fill', 'source-over', 'rgba(178,186,216,.16)'],
      ['fillRect', 'destination-out', [0, 0, W, 28]],
      ['fillRect', 'destination-out', [0, H - 28, W, 28]],
    ]);
  }
  const built = m.layers().at(-1).log.length;
  await m.advance(500);
  assert.equal(m.layers().at(-1).log.length, built, 'the layer is reused while the view stands');
  m.close();
});

test('the land mask is decoded into dots at their grid places, odd rows shifted half a step', () => {
  const bytes = Buffer.alloc(21781);
  const set = (row, col) => {
    const i = row * 514 + col;
    bytes[i >> 3] |= 1 << (i & 7);
  };
  set(0, 0);
  set(1, 2);
  set(338, 513);
  const m = loadMap({ mapData: { step: 0.7, y1: 168.9481, cols: 514, rows: 339, bits: bytes.toString('base64') } });
  const dots = m.scope('dots');
  assert.equal(dots.n, 3);
  const got = [0, 1, 2].map((i) => [dots.row[i], dots.col[i], dots.x[i], dots.y[i]]);
  const f = Math.fround;
  assert.deepEqual(got, [[0, 0, f(-179.825), f(168.9481)], [1, 2, f(-180 + 2.75 * 0.7), f(168.9481 - 0.7)],
    [338, 513, f(-180 + 513.25 * 0.7), f(168.9481 - 338 * 0.7)]]);
  assert.deepEqual([...dots.rowStart.slice(0, 3)], [0, 1, 2]);
  assert.equal(dots.rowStart[339], 3);
  m.close();
});

test('with the page\'s overlays: labels move clear of them, and framed points keep out from under the one above them', async () => {
  const m = loadMap({ width: 420, height: 230 });
  m.api.resize();
  const overlay = (left, top, right, bottom) => ({ getBoundingClientRect: () => ({ left, top, right, bottom, width: right - left, height: bottom - top }) });
  const chip = { left: 16, top: 16, right: 332, bottom: 52 }, ctrl = { left: 368, top: 16, right: 404, bottom: 118 };
  const points = [[37.62, 55.75], [24.94, 60.17], [8.68, 50.11], [4.9, 52.37], [-3.7, 40.42]];
  const highest = () => Math.min(...points.map(([lon, lat]) => m.screen(lon, lat).y));
  m.api.fit(points, true);
  assert.ok(highest() < chip.bottom, 'without overlays the framing reaches under the chip');

  m.api.setOverlays([overlay(chip.left, chip.top, chip.right, chip.bottom), overlay(ctrl.left, ctrl.top, ctrl.right, ctrl.bottom)]);
  m.api.fit(points, true);
  assert.ok(highest() >= chip.bottom + 12 - 1e-9, `the highest point at ${highest()}`);
  for (const [lon, lat] of points) assert.ok(m.screen(lon, lat).y <= 230 - 12 + 1e-9, `${lon}, ${lat} below the canvas`);

  // A label whose place lies under the controls or the chip moves the shortest way clear.
  const hits = (p, o) => p.left < o.right && p.right > o.left && p.top < o.bottom && p.bottom > o.top;
  for (const [px, py] of [[386, 100], [100, 70], [300, 60]]) {
    const [lon, lat] = m.at(px, py);
    m.api.setModel({ home: { lon, lat, label: 'You · Moscow' }, markers: [], active: null });
    m.ctx().log.length = 0;
    await m.advance(100);
    const [x, y, w, h] = lastFrame(m).find((c) => c.op === 'roundRect').args;
    const pill = { left: x, top: y, right: x + w, bottom: y + h };
    assert.ok(!hits(pill, chip) && !hits(pill, ctrl), `home at ${px},${py}: label at ${JSON.stringify(pill)}`);
    assert.ok(pill.left >= 8 && pill.right <= 412 && pill.top >= 8 && pill.bottom <= 222, `home at ${px},${py}: off the canvas`);
  }
  m.close();
});
