// The staged page folder that the client embeds: exactly the page's files, the third-party
// fonts, flags and icons in place with their licences, and a quiet restage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { uiFile } from './page_scope.mjs';

const repo = path.resolve(uiFile('..'));
const script = path.join(repo, 'cmake', 'stage_ui.mjs');
let tmp;
let out;

const FLAGS = `ad ae af ag ai al am ao aq ar arab as asean at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn bo bq br bs bt
bv bw by bz ca cc cd cefta cf cg ch ci ck cl cm cn co cp cr cu cv cw cx cy cz de dg dj dk dm do dz eac ec ee eg eh er es
es-ct es-ga es-pv et eu fi fj fk fm fo fr ga gb gb-eng gb-nir gb-sct gb-wls gd ge gf gg gh gi gl gm gn gp gq gr gs gt gu
gw gy hk hm hn hr ht hu ic id ie il im in io iq ir is it je jm jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr
ls lt lu lv ly ma mc md me mf mg mh mk ml mm mn mo mp mq mr ms mt mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz
om pa pc pe pf pg ph pk pl pm pn pr ps pt pw py qa re ro rs ru rw sa sb sc sd se sg sh sh-ac sh-hl sh-ta si sj sk sl sm
sn so sr ss st sv sx sy sz tc td tf tg th tj tk tl tm tn to tr tt tv tw tz ua ug um un us uy uz va vc ve vg vi vn vu wf
ws xk xx ye yt za zm zw`.split(/\s+/);

const stage = (root, dir) => spawnSync(process.execPath, [script, root, dir], { encoding: 'utf8' });

function listFiles(dir, prefix = '') {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory()
    ? listFiles(path.join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`]));
}

before(() => {
  // A build tree, as CMake leaves one.
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-stage-'));
  fs.writeFileSync(path.join(tmp, 'CMakeCache.txt'), '');
  out = path.join(tmp, 'page');
  execFileSync(process.execPath, [script, repo, out]);
});
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

test('the staged folder holds exactly the page, its fonts and the flags of every code', () => {
  const own = listFiles(path.join(repo, 'ui'));
  const want = new Set([
    ...own, 'map-data.js',
    'fonts/onest-latin.woff2', 'fonts/onest-cyrillic.woff2', 'fonts/jbmono-latin.woff2', 'fonts/jbmono-cyrillic.woff2',
    'flags/LICENSE.txt', ...FLAGS.map((c) => `flags/${c}.svg`),
  ]);
  assert.equal(FLAGS.length, 271);
  assert.deepEqual(new Set(listFiles(out)), want);
  for (const f of ['index.html', 'app.js', 'i18n.js', 'fonts/fonts.css']) assert.ok(want.has(f), f);

  for (const f of listFiles(path.join(out, 'fonts')).filter((n) => n.endsWith('.woff2'))) {
    assert.equal(fs.readFileSync(path.join(out, 'fonts', f)).subarray(0, 4).toString('latin1'), 'wOF2', f);
  }
  for (const code of ['ru', 'gb-eng', 'xx']) {
    assert.match(fs.readFileSync(path.join(out, 'flags', `${code}.svg`), 'utf8'), /viewBox="0 0 512 512"/, code);
  }
  assert.match(fs.readFileSync(path.join(out, 'flags', 'LICENSE.txt'), 'utf8'), /MIT License/);
});

test('fonts.css names both families, keeps its faces and carries the fonts\' licences', () => {
  const css = fs.readFileSync(path.join(out, 'fonts', 'fonts.css'), 'utf8');
  assert.equal((css.match(/font-family: "Onest";/g) || []).length, 2);
  assert.equal((css.match(/font-family: "JetBrains Mono";/g) || []).length, 2);
  assert.equal((css.match(/SIL Open Font License/g) || []).length >= 2, true);
  for (const f of ['onest-latin', 'onest-cyrillic', 'jbmono-latin', 'jbmono-cyrillic']) assert.ok(css.includes(`url(${f}.woff2)`), f);
});

test('every icon of the sprite is drawn with strokes only, and the licence of the icons comes along', () => {
  const html = fs.readFileSync(path.join(out, 'index.html'), 'utf8');
  const symbols = [...html.matchAll(/<symbol id="(i-[a-z]+)" viewBox="0 0 24 24">([\s\S]*?)<\/symbol>/g)];
  assert.equal(symbols.length, 26);
  for (const [, id, body] of symbols) {
    assert.match(body, /<(path|line|polyline|circle|rect)\b/, id);
    assert.doesNotMatch(body, /fill="(?!none)/, id);
  }
  assert.match(symbols.find((s) => s[1] === 'i-activity')[2], /pathLength="1"/);
  assert.doesNotMatch(html, /data-icon=/);
  assert.match(html, /<!--\nIcons: Lucide [\d.]+[\s\S]*ISC License/);
  // Every icon the page uses exists in the sprite.
  const used = new Set([...html.matchAll(/href="#(i-[a-z]+)"/g)].map((m) => m[1]));
  const app = fs.readFileSync(path.join(out, 'app.js'), 'utf8');
  for (const m of app.matchAll(/#i-([a-z]+)/g)) used.add(`i-${m[1]}`);
  for (const id of used) assert.ok(symbols.some((s) => s[1] === id), id);
});

test('a restage removes stale files and leaves unchanged ones untouched', () => {
  const stale = path.join(out, 'flags', 'zz.svg');
  fs.writeFileSync(stale, '<svg/>');
  const kept = path.join(out, 'flags', 'de.svg');
  const old = new Date(2001, 0, 1);
  fs.utimesSync(kept, old, old);
  execFileSync(process.execPath, [script, repo, out]);
  assert.equal(fs.existsSync(stale), false);
  assert.equal(fs.statSync(kept).mtimeMs, old.getTime());
});

test('staging fails on a font range the package did not cut, and refuses to write over the sources', () => {
  const root = path.join(tmp, 'repo');
  fs.cpSync(path.join(repo, 'ui'), path.join(root, 'ui'), { recursive: true });
  fs.symlinkSync(path.join(repo, 'node_modules'), path.join(root, 'node_modules'));
  const css = path.join(root, 'ui', 'fonts', 'fonts.css');
  fs.writeFileSync(css, fs.readFileSync(css, 'utf8').replace('U+0400-045F', 'U+0400-04FF'));
  const bad = stage(root, path.join(tmp, 'bad'));
  assert.equal(bad.status, 1);
  assert.match(bad.stderr, /onest-cyrillic\.woff2/);

  for (const dir of [root, path.join(root, 'ui'), path.join(root, 'ui', 'x'), tmp]) {
    const r = stage(root, dir);
    assert.notEqual(r.status, 0, dir);
  }
  assert.ok(fs.existsSync(path.join(root, 'ui', 'index.html')));
  assert.ok(fs.existsSync(path.join(tmp, 'CMakeCache.txt')));
});

test('staging refuses a folder outside a build tree and leaves what it holds', () => {
  const elsewhere = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-not-a-build-'));
  try {
    fs.writeFileSync(path.join(elsewhere, 'notes.txt'), 'mine');
    for (const dir of [elsewhere, path.join(elsewhere, 'page')]) {
      const r = stage(repo, dir);
      assert.equal(r.status, 1, dir);
      assert.match(r.stderr, /not a folder inside a build tree/);
    }
    assert.deepEqual(listFiles(elsewhere), ['notes.txt']);
  } finally {
    fs.rmSync(elsewhere, { recursive: true, force: true });
  }
});

test('the map\'s land data is computed into the staged page with its credit, and never taken from ui/', () => {
  const text = fs.readFileSync(path.join(out, 'map-data.js'), 'utf8');
  assert.match(text, /^\/\/ Land: Natural Earth, through world-atlas [\d.]+\n/);
  assert.match(text, /ISC|Permission to use, copy, modify/);
  const data = new Function(`${text}; return MAP_DATA;`)();
  assert.deepEqual(Object.keys(data), ['step', 'y1', 'cols', 'rows', 'bits']);
  assert.deepEqual([data.step, data.y1, data.cols, data.rows, data.bits.length], [0.7, 168.9481, 514, 339, 29044]);

  const root = path.join(tmp, 'repo-map');
  fs.cpSync(path.join(repo, 'ui'), path.join(root, 'ui'), { recursive: true });
  fs.symlinkSync(path.join(repo, 'node_modules'), path.join(root, 'node_modules'));
  fs.writeFileSync(path.join(root, 'ui', 'map-data.js'), 'const MAP_DATA = {};');
  const r = stage(root, path.join(tmp, 'out-map'));
  assert.equal(r.status, 1);
  assert.match(r.stderr, /map-data\.js is generated/);
});
