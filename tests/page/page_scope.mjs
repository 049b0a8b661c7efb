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
 * @param {object} opts
 * @param {Record<string, any>} [opts.replies] command name → reply value, or a function
 *   (args) → value / promise; a thrown value or a rejected promise is the command's error.
 * @param {string} [opts.language] the browser's language
 * @param {boolean} [opts.reducedMotion]
 * @param {string} [opts.clipboard] the clipboard text, or undefined for a failing read
 */
export function loadPage({ replies = {}, language = 'en-US', reducedMotion = false, clipboard = '' } = {}) {
  const dom = new JSDOM(html, { runScripts: 'outside-only', url: 'http://127.0.0.1/' });
  const { window } = dom;
  const log = [];                // every host call, in order: [kind, name, args]
  const listeners = new Map();   // event → handlers

  // The test's clock: timers and animation frames run when advance() reaches them.
  let now = Date.UTC(2025, 0, 15, 12, 0, 0);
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
  window.requestAnimationFrame = (fn) => schedule(() => fn(now), 16, 0);
  window.cancelAnimationFrame = (id) => timers.delete(id);
  window.Date.now = () => now;
  window.matchMedia = (q) => ({ matches: reducedMotion && q.includes('reduce'), media: q });
  Object.defineProperty(window.navigator, 'language', { value: language, configurable: true });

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
    now: () => now,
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
