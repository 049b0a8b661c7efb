#!/usr/bin/env node
// Builds the complete page folder that the client embeds: the page's own files from ui/ and
// the third-party files that npm installed (pinned in package-lock.json, never committed):
//   fonts/   the latin and cyrillic WOFF2 files of Onest and JetBrains Mono, whose licence
//            texts head fonts/fonts.css;
//   flags/   the square flags of flag-icons, one SVG per code, and its licence as LICENSE.txt;
//   icons    the stroke icons of lucide-static, written into index.html's sprite where a
//            symbol names one with data-icon, with their licence in a comment;
//   map-data.js  the world map's land mask, computed from world-atlas's land polygons
//            (read with topojson-client) on the map's dot grid (land_grid.mjs);
//   favicon.ico  the program's icon, which browsers ask for at the page's root.
//
//   node stage_ui.mjs <repo-root> <out-dir> [favicon.ico]
//
// The out folder ends up holding exactly the page's files: stale files are removed, and files
// whose bytes did not change are not rewritten, so incremental builds stay quiet. Since it
// removes whatever else it finds there, the out folder must lie inside a build tree (below a
// folder that holds a CMakeCache.txt) and outside the sources.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { GRID, landBits, landPolygons, mapDataScript } from './land_grid.mjs';

const [rootArg, outArg, faviconArg] = process.argv.slice(2);
if (!rootArg || !outArg) {
  console.error('usage: stage_ui.mjs <repo-root> <out-dir> [favicon.ico]');
  process.exit(2);
}

function fail(message) {
  console.error(`stage_ui: ${message}`);
  process.exit(1);
}

const root = path.resolve(rootArg);
const out = path.resolve(outArg);
const uiDir = path.join(root, 'ui');
const modules = path.join(root, 'node_modules');

// The out folder is emptied of everything that is not the page: only a folder of a build
// tree is taken, never the tree itself nor one that holds or lies in the sources.
const inside = (child, parent) => child === parent || child.startsWith(parent + path.sep);
function buildTreeOf(dir) {
  for (let at = path.dirname(dir); ; at = path.dirname(at)) {
    if (fs.existsSync(path.join(at, 'CMakeCache.txt'))) return at;
    if (path.dirname(at) === at) return null;
  }
}
if (inside(root, out) || inside(out, uiDir) || !buildTreeOf(out) || fs.existsSync(path.join(out, 'CMakeCache.txt'))) {
  fail(`refusing to stage into ${out}: not a folder inside a build tree`);
}
if (!fs.existsSync(path.join(uiDir, 'index.html'))) fail(`no ui/index.html under ${root}`);

const read = (file) => {
  try {
    return fs.readFileSync(file);
  } catch (e) {
    fail(`cannot read ${file} (run npm ci): ${e.message}`);
  }
};
const readText = (file) => read(file).toString('utf8');

/** @type {Map<string, Buffer>} relative path with "/" → bytes */
const files = new Map();

function addTree(dir, prefix) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.name.startsWith('.')) continue;
    const full = path.join(dir, entry.name);
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) addTree(full, rel);
    else if (entry.isFile()) files.set(rel, read(full));
  }
}
addTree(uiDir, '');

// ---- Icons --------------------------------------------------------------------------------

const lucide = path.join(modules, 'lucide-static');
const SHAPES = /<(path|line|polyline|polygon|circle|ellipse|rect)\b/g;

function iconBody(name, pathLength) {
  const svg = readText(path.join(lucide, 'icons', `${name}.svg`));
  const inner = /<svg[^>]*>([\s\S]*?)<\/svg>/.exec(svg);
  if (!inner) fail(`icon ${name} has no svg element`);
  let body = inner[1].split('\n').map((l) => l.trim()).filter(Boolean).join('');
  if (pathLength) body = body.replace(SHAPES, `<$1 pathLength="${pathLength}"`);
  return body;
}

function comment(kind, text) {
  const bad = kind === 'html' ? ['-->', '<!--', '--!>'] : ['*/'];
  if (bad.some((b) => text.includes(b))) fail(`licence text cannot go into a ${kind} comment`);
  return kind === 'html' ? `<!--\n${text.trim()}\n-->` : `/*\n${text.trim()}\n*/\n`;
}

{
  let html = files.get('index.html').toString('utf8');
  let count = 0;
  html = html.replace(
    /<symbol([^>]*?) data-icon="([a-z0-9-]+)"(?: data-path-length="([0-9.]+)")?([^>]*)><\/symbol>/g,
    (whole, before, name, pathLength, after) => {
      count++;
      return `<symbol${before}${after}>${iconBody(name, pathLength)}</symbol>`;
    },
  );
  if (/data-icon=/.test(html)) fail('a symbol with data-icon was left unfilled (attributes in another order?)');
  const version = JSON.parse(readText(path.join(lucide, 'package.json'))).version;
  const licence = comment('html', `Icons: Lucide ${version}, https://lucide.dev\n\n${readText(path.join(lucide, 'LICENSE'))}`);
  const sprite = /<svg class="sprite"[^>]*>/.exec(html);
  if (!sprite) fail('index.html has no sprite');
  if (count > 0) {
    const at = sprite.index + sprite[0].length;
    html = `${html.slice(0, at)}\n${licence}${html.slice(at)}`;
  }
  files.set('index.html', Buffer.from(html, 'utf8'));
}

// ---- Fonts --------------------------------------------------------------------------------

const FONTS = {
  'onest-latin.woff2': ['@fontsource-variable/onest', 'onest-latin-wght-normal.woff2', 'latin'],
  'onest-cyrillic.woff2': ['@fontsource-variable/onest', 'onest-cyrillic-wght-normal.woff2', 'cyrillic'],
  'jbmono-latin.woff2': ['@fontsource/jetbrains-mono', 'jetbrains-mono-latin-500-normal.woff2', 'latin'],
  'jbmono-cyrillic.woff2': ['@fontsource/jetbrains-mono', 'jetbrains-mono-cyrillic-500-normal.woff2', 'cyrillic'],
};

{
  const css = files.get('fonts/fonts.css');
  if (!css) fail('ui/fonts/fonts.css is missing');
  const text = css.toString('utf8');
  // Each face's unicode-range must be the range its file was cut for, or characters would
  // be asked of a file that lacks them.
  const faces = [...text.matchAll(/src:\s*url\(([^)]+)\)[^;]*;\s*unicode-range:\s*([^;]+);/g)];
  if (faces.length !== Object.keys(FONTS).length) fail('fonts.css must hold one face per font file');
  const licences = [];
  for (const [, file, range] of faces) {
    const source = FONTS[file];
    if (!source) fail(`fonts.css names an unknown file ${file}`);
    const [pkg, name, subset] = source;
    const dir = path.join(modules, pkg);
    const want = JSON.parse(readText(path.join(dir, 'unicode.json')))[subset];
    if (range.replace(/\s+/g, '') !== want) fail(`fonts.css gives ${file} the range ${range}; ${pkg} cuts it for ${want}`);
    files.set(`fonts/${file}`, read(path.join(dir, 'files', name)));
    if (!licences.some((l) => l.pkg === pkg)) {
      const version = JSON.parse(readText(path.join(dir, 'package.json'))).version;
      licences.push({ pkg, text: `${pkg} ${version}\n\n${readText(path.join(dir, 'LICENSE'))}` });
    }
  }
  const head = licences.map((l) => comment('css', l.text)).join('');
  files.set('fonts/fonts.css', Buffer.from(head + text, 'utf8'));
}

// ---- Flags --------------------------------------------------------------------------------

{
  const dir = path.join(modules, 'flag-icons');
  const square = path.join(dir, 'flags', '1x1');
  let names;
  try {
    names = fs.readdirSync(square).filter((n) => n.endsWith('.svg'));
  } catch (e) {
    fail(`cannot list ${square} (run npm ci)`);
  }
  for (const name of names) files.set(`flags/${name}`, read(path.join(square, name)));
  files.set('flags/LICENSE.txt', read(path.join(dir, 'LICENSE')));
}

// ---- Map ----------------------------------------------------------------------------------

{
  if (files.has('map-data.js')) fail('ui/map-data.js is generated here and must not be in ui/');
  const atlas = path.join(modules, 'world-atlas');
  const topology = JSON.parse(readText(path.join(atlas, 'land-50m.json')));
  let feature;
  try {
    ({ feature } = createRequire(path.join(root, 'package.json'))('topojson-client'));
  } catch (e) {
    fail(`cannot load topojson-client (run npm ci): ${e.message}`);
  }
  const version = JSON.parse(readText(path.join(atlas, 'package.json'))).version;
  const credit = `Land: Natural Earth, through world-atlas ${version}\n\n${readText(path.join(atlas, 'LICENSE')).trim()}`;
  const bits = landBits(landPolygons(topology, feature), GRID);
  files.set('map-data.js', Buffer.from(mapDataScript(bits, GRID, credit), 'utf8'));
}

// ---- Favicon ------------------------------------------------------------------------------

if (faviconArg) files.set('favicon.ico', read(path.resolve(faviconArg)));

// ---- Write --------------------------------------------------------------------------------

function existing(dir, prefix, found) {
  if (!fs.existsSync(dir)) return found;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) existing(full, rel, found);
    else found.push(rel);
  }
  return found;
}

for (const rel of existing(out, '', [])) {
  if (!files.has(rel)) fs.rmSync(path.join(out, rel), { force: true });
}
for (const [rel, bytes] of files) {
  const target = path.join(out, ...rel.split('/'));
  let same = false;
  try {
    same = fs.readFileSync(target).equals(bytes);
  } catch (e) {
    same = false;
  }
  if (same) continue;
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, bytes);
}
