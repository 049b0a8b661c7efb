#!/usr/bin/env node
// The page with 1,000 servers in headless Chromium: how long one redraw of the server list
// takes (markup, swap and layout) when one server's latency changed and when every server's
// did, and how long one frame of the world map takes, with its dots layer redrawn (the view
// moved) and from the kept layer (the idle animation). The goal for each is one display
// frame, 16 ms.
//
//   node bench/page_bench.mjs [--json FILE]
//
// With --json the figures (each median in ms, with its goal) are also written to FILE, for
// the table that scripts/bench ends with.
//
// The page is staged into the host build tree (the only place the stager writes to) and
// loaded from there with a stand-in host that answers get_state with a snapshot of 1,000
// servers in 72 countries and an LTE group.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const GOAL_MS = 16;
const RUNS = 40;

let chromium;
try {
  ({ chromium } = createRequire(path.join(repo, 'package.json'))('playwright-core'));
} catch (e) {
  console.error('page bench: needs the npm package playwright-core (run scripts/bootstrap)');
  process.exit(1);
}

const COUNTRIES = `DE NL FI SE EE LV LT PL FR GB IE ES PT IT CH AT CZ SK HU RO BG GR RS HR SI DK NO IS BE LU MD UA BY RU KZ
UZ KG GE AM AZ TR IL AE IN SG HK JP KR TW CN TH VN MY ID PH AU NZ US CA MX BR AR CL ZA EG CY MT AL MK BA ME MN`.split(/\s+/);
const PROTOCOLS = ['REALITY', 'gRPC', 'WS', 'XHTTP'];

function snapshot(count) {
  const servers = [];
  const pings = {};
  for (let i = 0; i < count; i++) {
    const lte = i % 16 === 15;
    const country = lte ? 'RU' : COUNTRIES[i % COUNTRIES.length];
    const id = i.toString(16).padStart(12, '0');
    servers.push({
      id, name: `${lte ? 'LTE' : country} #${Math.floor(i / COUNTRIES.length) + 1}`, remark: '', country,
      exit_country: lte && i % 32 === 15 ? 'FI' : null, lte, protocol: PROTOCOLS[i % 4],
    });
    if (i % 9) pings[id] = i % 23 === 0 ? null : 40 + ((i * 37) % 1400);
  }
  return {
    best: servers[1].id,
    conn: { blocked: false, error: null, exit: null, proxy_taken: null, server_id: servers[1].id, since: Date.now(), status: 'on' },
    device: { hwid: '0123abcd', name: 'PC', os: '10.0.22631' },
    home: { ip: '192.0.2.1', country_code: 'RU', city: 'Moscow', lat: 55.75, lon: 37.62 },
    pinging: false,
    pings,
    service: { installed: false },
    settings: { lang: 'en', mode: 'proxy', favorites: ['DE', 'LTE'] },
    sub: { info: { title: 'Plan', expire: null, support_url: null }, servers, url_masked: 'https://example.invalid/ab••••••cd' },
    unstable: [servers[5].id],
    update: null,
    updating: false,
    version: '0.2.11',
  };
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], worst: s[s.length - 1] };
};

const figures = [];
const jsonAt = process.argv.indexOf('--json');
const jsonFile = jsonAt > 0 ? process.argv[jsonAt + 1] : null;

function report(name, xs) {
  const { median, worst } = stats(xs);
  figures.push({ name: `page: ${name} (median)`, value: median, unit: 'ms', goal: GOAL_MS });
  const mark = median <= GOAL_MS ? 'ok' : 'OVER GOAL';
  console.log(`${name.padEnd(46)} median ${median.toFixed(2).padStart(6)} ms   worst ${worst.toFixed(2).padStart(6)} ms   (goal ${GOAL_MS} ms: ${mark})`);
}

let browser;
try {
  const page = path.join(repo, 'build', 'host', 'bench-page');
  execFileSync(process.execPath, [path.join(repo, 'cmake', 'stage_ui.mjs'), repo, page]);
  browser = await chromium.launch({
    executablePath: process.env.OMBREL_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });

  for (const scale of [1, 2]) {
    const tab = await browser.newPage({ viewport: { width: 1120, height: 680 }, deviceScaleFactor: scale });
    const errors = [];
    tab.on('pageerror', (e) => errors.push(e.message));
    await tab.addInitScript((snap) => {
      // The page keeps this very object as its snapshot, so the bench can change its pings.
      window.benchSnapshot = snap;
      window.ombrelHost = {
        invoke: async (name) => (name === 'get_state' ? snap : null),
        listen: async () => () => {},
        window: { isVisible: async () => true, minimize() {}, toggleMaximize() {}, startDragging() {} },
        openUrl() {},
        clipboard: { readText: async () => '', writeText: async () => {} },
      };
    }, snapshot(1000));
    await tab.goto(`file://${page}/index.html`);
    await tab.waitForFunction(() => document.querySelectorAll('#list .loc').length > 70);
    await tab.evaluate(() => document.fonts.ready);
    if (errors.length) throw new Error(`the page failed: ${errors.join('; ')}`);

    if (scale === 1) {
      // List redraws as a latency pass causes them: one server's result changed (one row
      // changes), and every server's result changed (every row changes). The search input's
      // handler redraws the list; reading its height makes the browser lay it out before the
      // clock stops.
      const redraws = (every) => tab.evaluate(([runs, all]) => {
        const q = document.getElementById('q');
        const el = document.getElementById('list');
        const pings = window.benchSnapshot.pings;
        const ids = Object.keys(pings).filter((id) => typeof pings[id] === 'number');
        const out = [];
        for (let i = 0; i < runs; i++) {
          for (const id of all ? ids : [ids[(i * 7) % ids.length]]) pings[id] += 1;
          const t0 = performance.now();
          q.dispatchEvent(new Event('input'));
          void el.scrollHeight;
          out.push(performance.now() - t0);
        }
        return out;
      }, [RUNS, every]);
      report('list redraw, one result changed, 1000 servers', await redraws(false));
      report('list redraw, every result changed, 1000 servers', await redraws(true));
    }

    // Map frames: each animation-frame callback is timed, with the canvas flushed inside the
    // clock. A tiny zoom before each frame makes it redraw its dots layer.
    const frames = await tab.evaluate(async (runs) => {
      const canvas = document.getElementById('map');
      const ctx = canvas.getContext('2d');
      const times = [];
      const raf = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (fn) => raf((t) => {
        const t0 = performance.now();
        fn(t);
        ctx.getImageData(0, 0, 1, 1);
        times.push(performance.now() - t0);
      });
      const next = () => new Promise((r) => setTimeout(r, 60));
      await next();
      const moved = [];
      for (let i = 0; i < runs; i++) {
        times.length = 0;
        OmbrelMap.zoom(i % 2 ? 1 / 1.01 : 1.01);
        await next();
        if (times.length) moved.push(Math.max(...times));
      }
      times.length = 0;
      await new Promise((r) => setTimeout(r, 1500));
      return { moved, idle: [...times] };
    }, RUNS);
    report(`map frame, dots redrawn, pixel ratio ${scale}`, frames.moved);
    report(`map frame, idle, pixel ratio ${scale}`, frames.idle);
    await tab.close();
  }
  if (jsonFile) fs.writeFileSync(jsonFile, JSON.stringify(figures, null, 1));
} finally {
  if (browser) await browser.close();
}
