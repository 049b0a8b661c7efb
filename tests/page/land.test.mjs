// The world map's land mask: the scan-line fill on the map's dot grid, over small shapes whose
// dots are known, and over the real land data at a few known places.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { uiFile } from './page_scope.mjs';
import { GRID, landBits, landPolygons, mapDataScript } from '../../cmake/land_grid.mjs';

const { step, y1, cols, rows } = GRID;
const DEG = Math.PI / 180;
const mercY = (lat) => Math.log(Math.tan(Math.PI / 4 + (lat * DEG) / 2)) / DEG;
const dotX = (row, col) => -180 + (col + (row % 2 ? 0.5 : 0) + 0.25) * step;
const dotY = (row) => y1 - row * step;
const isSet = (bits, row, col) => !!(bits[(row * cols + col) >> 3] & (1 << ((row * cols + col) & 7)));

// The dot nearest to a place.
function cell(lon, lat) {
  const row = Math.round((y1 - mercY(lat)) / step);
  const col = Math.round((lon + 180) / step - (row % 2 ? 0.5 : 0) - 0.25);
  return [row, col];
}

function setDots(bits) {
  const out = [];
  for (let r = 0; r < rows; r++) for (let c = 0; c < cols; c++) if (isSet(bits, r, c)) out.push([r, c]);
  return out;
}

const box = (w, s, e, n) => [[w, s], [e, s], [e, n], [w, n], [w, s]];

test('a filled shape sets exactly the dots inside it, leaves its hole open, and wraps across the antimeridian', () => {
  const cases = [
    // [name, polygons, inside(lon, mercator y)]
    ['square', [[box(10, 0, 20, 10)]], (x, y) => x > 10 && x < 20 && y > 0 && y < mercY(10)],
    ['square with a hole', [[box(10, 0, 20, 10), box(12, 2, 18, 8)]],
      (x, y) => x > 10 && x < 20 && y > 0 && y < mercY(10) && !(x > 12 && x < 18 && y > mercY(2) && y < mercY(8))],
    // A ring that runs east from 170° and comes back at −175° (drawn across the seam).
    ['across the antimeridian', [[[[170, 30], [-175, 30], [-175, 40], [170, 40], [170, 30]]]],
      (x, y) => (x > 170 || x < -175) && y > mercY(30) && y < mercY(40)],
    // A ring round the south pole, as the land data draws Antarctica, filled down to the pole.
    ['round the pole', [[[[-180, -50], [-90, -50], [0, -50], [90, -50], [180, -50]]]], (x, y) => y < mercY(-50)],
  ];
  for (const [name, polygons, inside] of cases) {
    const bits = landBits(polygons);
    assert.equal(bits.length, Math.ceil((rows * cols) / 8), name);
    const want = [];
    for (let r = 0; r < rows; r++) for (let c = 0; c < cols; c++) if (inside(dotX(r, c), dotY(r))) want.push([r, c]);
    assert.ok(want.length > 20, name);
    assert.deepEqual(setDots(bits), want, name);
  }
});

test('the real land data on the map\'s grid: its size, and land and sea where they are', () => {
  const require = createRequire(uiFile('../package.json'));
  const { feature } = require('topojson-client');
  const bits = landBits(landPolygons(require('world-atlas/land-50m.json'), feature));
  assert.equal(rows * cols, 174246);
  assert.equal(bits.length, 21781);
  assert.equal(bits[bits.length - 1] >> 6, 0, 'the two spare bits of the last byte stay clear');
  const count = setDots(bits).length;
  assert.ok(count > 50000 && count < 57000, `land dots: ${count}`);

  const places = [
    // [place, lon, lat, land]
    ['the middle of the Pacific', -140, 0, false],
    ['the South Atlantic', -15, -30, false],
    ['the Congo basin', 22, 0, true],
    ['western Siberia', 75, 60, true],
    ['the Great Plains', -100, 40, true],
    ['the Caspian Sea, a hole in the land', 51, 42, false],
    ['Cyprus', 33.2, 35.05, true],
    ['Sri Lanka', 80.7, 7.8, true],
    ['the Bay of Bengal', 88, 15, false],
  ];
  for (const [place, lon, lat, land] of places) assert.equal(isSet(bits, ...cell(lon, lat)), land, place);

  const script = mapDataScript(bits, GRID, 'Land: test');
  const data = new Function(`${script}; return MAP_DATA;`)();
  assert.deepEqual({ ...data, bits: undefined }, { step: 0.7, y1: 168.9481, cols: 514, rows: 339, bits: undefined });
  assert.equal(data.bits.length, 29044);
  assert.deepEqual(Buffer.from(data.bits, 'base64'), Buffer.from(bits));
  assert.match(script, /^\/\/ Land: test\n/);
});
