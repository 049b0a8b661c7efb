// Loads the page into jsdom with a recording stand-in for the host API, so node tests can
// drive the page's real scripts and read the state inside app.js's closed scope.
//
//   const page = loadPage({ replies: { get_state: snapshot() } });
//   await page.start();                 // runs the page's init()
//   page.get('ST'); page.call('t', 'tb.min');
//
// Timers, animation frames and the clock are the test's: page.advance(ms) runs what falls due.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const uiFile = (name) => path.join(repo, 'ui', name);

const html = fs.readFileSync(uiFile('index.html'), 'utf8').replace(/<script\b[^>]*><\/script>/g, '');
const i18nSource = fs.readFileSync(uiFile('i18n.js'), 'utf8');
const APP_TAIL = /\n {2}init\(\)\.catch\(\(\) => \{\}\);\n\}\)\(\);\s*$/;
const appSource = (() => {
  const src = fs.readFileSync(uiFile('app.js'), 'utf8');
  if (!APP_TAIL.test(src)) throw new Error('app.js no longer ends with its init() call; update page_scope.mjs');
  // Instead of starting, the scope hands out a reader of its own bindings.
  return src.replace(APP_TAIL, '\n  return (expr) => eval(expr);\n})();\n');
})();

export const settle = () => new Promise((resolve) => setImmediate(resolve));

// Values of the page's realm as plain values of the test's, for deep comparisons.
const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

/** A snapshot as the program sends it, with the given parts replaced. */
export function snapshot(parts = {}) {
  return {
    best: null,
    conn: { blocked: false, error: null, exit: null, proxy_taken: null, server_id: null, since: null, status: 'off' },
    device: { hwid: '0123abcd', name: 'PC', os: '10.0.22631' },
    home: null,
    pinging: false,
    pings: {},
    service: { installed: false },
    settings: { lang: 'en', mode: 'proxy', favorites: [] },
    sub: null,
    unstable: [],
    update: null,
    updating: false,
    version: '0.2.11',
    ...parts,
  };
}

export function withSub(servers, parts = {}) {
  return snapshot({ sub: { info: { title: 'Plan', expire: null, support_url: null }, servers, url_masked: 'https://x.example/ab••••••cd' }, ...parts });
}

/**
 * The test's clock for a window: timers and animation frames run when advance(ms) reaches
 * them; Date.now and performance.now follow it. start is the value of Date.now at the start.
 */
export function installClock(window, reducedMotion = false) {
  const start = Date.UTC(2025, 0, 15, 12, 0, 0);
  let now = start;
  let nextId = 1;
  const timers = new Map();
  const schedule = (fn, ms, every) => {
    const id = nextId++;
    timers.set(id, { fn, at: now + Math.max(0, ms | 0), every });
    return id;
  };
  window.setTimeout = (fn, ms) => schedule(fn, ms, 0);
  window.setInterval = (fn, ms) => schedule(fn, ms, Math.max(1, ms | 0));
  window.clearTimeout = window.clearInterval = (id) => timers.delete(id);
  window.requestAnimationFrame = (fn) => schedule(() => fn(now - start), 16, 0);
  window.cancelAnimationFrame = (id) => timers.delete(id);
  window.Date.now = () => now;
  Object.defineProperty(window.performance, 'now', { value: () => now - start, configurable: true });
  window.matchMedia = (q) => ({ matches: reducedMotion && q.includes('reduce'), media: q });
  return {
    start,
    now: () => now,
    pending: () => timers.size,
    async advance(ms) {
      await settle();
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, tm] of timers) if (tm.at <= end && (!due || tm.at < due[1].at)) due = [id, tm];
        if (!due) break;
        const [id, tm] = due;
        now = tm.at;
        if (tm.every) tm.at += tm.every;
        else timers.delete(id);
        tm.fn();
        await settle();
      }
      now = end;
      await settle();
    },
  };
}

// A stand-in for the map widget that records what the page asks of it.
function installMapStub(window) {
  const map = { calls: [], pick: null, models: [] };
  window.OmbrelMap = {
    init: (canvas, pick) => { map.pick = pick; map.calls.push(['init']); },
    setOverlays: (list) => { map.overlays = Array.from(list); },
    setModel: (m) => { map.models.push(plain(m)); map.calls.push(['setModel']); },
    setPaused: (p) => map.calls.push(['setPaused', p]),
    fit: (points, instant) => map.calls.push(['fit', plain(points), instant]),
    zoom: (f) => map.calls.push(['zoom', f]),
    resize: () => map.calls.push(['resize']),
  };
  map.fits = () => map.calls.filter((c) => c[0] === 'fit').map((c) => c.slice(1));
  map.model = () => map.models[map.models.length - 1];
  return map;
}

const mapSource = (() => {
  const src = fs.readFileSync(uiFile('map.js'), 'utf8');
  const at = src.lastIndexOf('\n  return {');
  if (at < 0) throw new Error('map.js no longer ends with its return of the widget; update page_scope.mjs');
  // The widget also hands out a reader of its own bindings.
  return `${src.slice(0, at)}\n  globalThis.__mapScope = (expr) => eval(expr);${src.slice(at)}`;
})();

/** A recording 2D context: every call with the drawing state it ran with. */
export function recordingContext(canvas) {
  const ctx = {
    canvas,
    log: [],
    fillStyle: '#000', strokeStyle: '#000', lineWidth: 1, globalCompositeOperation: 'source-over',
    lineDashOffset: 0, font: '10px sans-serif', textBaseline: 'alphabetic', dash: [],
    setLineDash(d) { this.dash = [...d]; },
    measureText: (text) => ({ width: 7 * String(text).length, actualBoundingBoxAscent: 8.5 }),
    createLinearGradient: (...a) => ({ kind: 'linear', a, stops: [], addColorStop(o, c) { this.stops.push([o, c]); } }),
    createRadialGradient: (...a) => ({ kind: 'radial', a, stops: [], addColorStop(o, c) { this.stops.push([o, c]); } }),
  };
  for (const op of ['setTransform', 'clearRect', 'drawImage', 'beginPath', 'moveTo', 'lineTo', 'arc', 'rect', 'roundRect',
    'quadraticCurveTo', 'fill', 'stroke', 'fillRect', 'fillText']) {
    ctx[op] = function (...args) {
      this.log.push({
        op, args, fillStyle: this.fillStyle, strokeStyle: this.strokeStyle, lineWidth: this.lineWidth,
        comp: this.globalCompositeOperation, dash: this.dash, dashOffset: this.lineDashOffset, font: this.font,
      });
    };
  }
  return ctx;
}

// Runs map.js in the page over recording canvas contexts; returns the contexts in the order
// the canvases asked for them, and the widget's reader.
function installMap(dom) {
  const { window } = dom;
  const contexts = [];
  window.HTMLCanvasElement.prototype.getContext = function () {
    if (!this.__ctx) {
      this.__ctx = recordingContext(this);
      contexts.push(this.__ctx);
    }
    return this.__ctx;
  };
  new vm.Script(mapSource, { filename: 'map.js' }).runInContext(dom.getInternalVMContext());
  const scope = window.__mapScope;
  delete window.__mapScope;
  return { contexts, scope };
}

/**
 * @param {object} opts
 * @param {Record<string, any>} [opts.replies] command name → reply value, or a function
 *   (args) → value / promise; a thrown value or a rejected promise is the command's error.
 * @param {string} [opts.language] the browser's language
 * @param {boolean} [opts.reducedMotion]
 * @param {string} [opts.clipboard] the clipboard text, or undefined for a failing read
 * @param {'stub'} [opts.map] the map widget as a recording stand-in (page.map); without it the
 *   page runs without a map
 */
export function loadPage({ replies = {}, language = 'en-US', reducedMotion = false, clipboard = '', map: withMap } = {}) {
  const dom = new JSDOM(html, { runScripts: 'outside-only', url: 'http://127.0.0.1/' });
  const { window } = dom;
  const log = [];                // every host call, in order: [kind, name, args]
  const listeners = new Map();   // event → handlers

  const clock = installClock(window, reducedMotion);
  Object.defineProperty(window.navigator, 'language', { value: language, configurable: true });
  const map = withMap === 'stub' ? installMapStub(window) : null;

  const host = {
    invoke(name, args) {
      log.push(['invoke', name, plain(args)]);
      try {
        const r = replies[name];
        return Promise.resolve(typeof r === 'function' ? r(args) : r === undefined ? null : r);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      log.push(['listen', event]);
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => {
        log.push(['unlisten', event]);
        listeners.get(event).delete(handler);
      });
    },
    window: {
      minimize: () => log.push(['window', 'minimize']),
      toggleMaximize: () => log.push(['window', 'toggleMaximize']),
      startDragging: () => log.push(['window', 'startDragging']),
      isVisible: () => {
        log.push(['window', 'isVisible']);
        return Promise.resolve(true);
      },
    },
    openUrl: (url) => {
      log.push(['openUrl', url]);
      return Promise.resolve();
    },
    clipboard: {
      readText: () => (clipboard === undefined ? Promise.reject(new Error('denied')) : Promise.resolve(clipboard)),
      writeText: (text) => {
        log.push(['clipboard', text]);
        return Promise.resolve();
      },
    },
  };
  window.ombrelHost = host;

  const context = dom.getInternalVMContext();
  new vm.Script(i18nSource, { filename: 'i18n.js' }).runInContext(context);
  const scope = new vm.Script(appSource, { filename: 'app.js' }).runInContext(context);

  const page = {
    window,
    document: window.document,
    log,
    $: (sel) => window.document.querySelector(sel),
    /** A binding of the page's scope, read fresh. */
    get: (name) => scope(name),
    /** The same, as a plain value of the test's realm. */
    json: (name) => plain(scope(name)),
    /** Calls a function of the page's scope with the test's arguments. */
    call: (name, ...args) => scope(name)(...args),
    /** Assigns a binding of the page's scope. */
    set: (name, value) => {
      window.__value = value;
      scope(`${name} = window.__value`);
      delete window.__value;
    },
    calls: (kind, name) => log.filter((e) => e[0] === kind && (name === undefined || e[1] === name)),
    listening: (event) => (listeners.get(event) || new Set()).size,
    async start() {
      // As the page's own last line does, a failed start-up ends quietly.
      const done = scope('init().catch(() => {})');
      await settle();
      return done;
    },
    /** Delivers an event to the page as the host does: a record whose payload is the JSON. */
    async emit(event, payload) {
      for (const h of [...(listeners.get(event) || [])]) h({ event, payload });
      await settle();
    },
    /** With the option map 'stub': what the page asked of the map. */
    map,
    advance: clock.advance,
    now: clock.now,
    click(sel, init = {}) {
      const el = typeof sel === 'string' ? page.$(sel) : sel;
      const ev = new window.MouseEvent('click', { bubbles: true, cancelable: true, ...init });
      el.dispatchEvent(ev);
      return ev;
    },
    text: (sel) => page.$(sel).textContent,
    toast: () => {
      const el = page.$('#toast');
      return {
        shown: el.classList.contains('show'),
        err: el.classList.contains('err'),
        icon: el.querySelector('use').getAttribute('href'),
        text: el.querySelector('span').textContent,
      };
    },
    close: () => window.close(),
  };
  return page;
}

/**
 * The map widget alone on a canvas of the given CSS size, with the test's clock and recording
 * contexts (ctx: the canvas's own; layers(): the dots layers). The pick callback's keys land
 * in picks. MAP_DATA is defined only when mapData is given.
 */
export function loadMap({ width = 800, height = 500, ratio = 1, reducedMotion = false, mapData } = {}) {
  const dom = new JSDOM('<!doctype html><html><body><div id="wrap"><canvas id="map"></canvas></div></body></html>',
    { runScripts: 'outside-only', url: 'http://127.0.0.1/' });
  const { window } = dom;
  const clock = installClock(window, reducedMotion);
  window.devicePixelRatio = ratio;
  const size = { w: width, h: height };
  const canvas = window.document.getElementById('map');
  Object.defineProperty(canvas, 'clientWidth', { get: () => size.w });
  Object.defineProperty(canvas, 'clientHeight', { get: () => size.h });
  let hidden = false;
  Object.defineProperty(window.document, 'visibilityState', { get: () => (hidden ? 'hidden' : 'visible') });
  if (mapData) {
    window.__data = mapData;
    new vm.Script('const MAP_DATA = window.__data;').runInContext(dom.getInternalVMContext());
  }
  const { contexts, scope } = installMap(dom);
  const api = new vm.Script('OmbrelMap').runInContext(dom.getInternalVMContext());
  const picks = [];
  api.init(canvas, (key) => picks.push(key));
  const fire = (type, x, y, extra = {}) => {
    const Ev = type === 'wheel' ? window.WheelEvent : window.MouseEvent;
    const ev = new Ev(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, ...extra });
    canvas.dispatchEvent(ev);
    return ev;
  };
  return {
    window, canvas, api, picks, scope,
    advance: clock.advance,
    ctx: () => contexts[0],
    layers: () => contexts.slice(1),
    view: () => plain(scope('view')),
    setSize(w, h) { size.w = w; size.h = h; },
    setHidden(h) {
      hidden = h;
      window.document.dispatchEvent(new window.Event('visibilitychange'));
    },
    /** The canvas position of a place, as the widget draws it now. */
    screen: (lon, lat) => plain(scope(`screen({ lon: ${lon}, lat: ${lat} })`)),
    /** The place under a canvas position. */
    at(px, py) {
      const v = scope('view');
      const y = v.y - (py - size.h / 2) / v.s;
      return [v.x + (px - size.w / 2) / v.s, (2 * Math.atan(Math.exp((y * Math.PI) / 180)) - Math.PI / 2) * (180 / Math.PI)];
    },
    press: (x, y) => fire('pointerdown', x, y),
    move: (x, y) => fire('pointermove', x, y),
    release: (x, y) => fire('pointerup', x, y),
    leave: () => fire('pointerleave', 0, 0),
    wheel: (x, y, deltaY) => fire('wheel', x, y, { deltaY }),
    close: () => window.close(),
  };
}
