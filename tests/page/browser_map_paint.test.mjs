// The map's land dots in headless Chromium: the layers its worker paints give the same
// picture, pixel for pixel, as the page painting them itself (a browser without workers), at
// pixel ratios 1 and 2, over framings and zooms; while a layer is on its way, frames show the
// last one moved to the view instead of painting the dots themselves.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, root, until } from './browser_world.mjs';

let tmp;
let browser;

before(async () => {
  // The stager writes only inside a build tree: the client's own, which the runner names.
  const build = process.env.OMBREL_CLIENT ? path.dirname(path.dirname(process.env.OMBREL_CLIENT))
                                          : path.join(root, 'build', 'host');
  tmp = fs.mkdtempSync(path.join(build, 'map-paint-'));
  const page = path.join(tmp, 'page');
  execFileSync(process.execPath, [path.join(root, 'cmake', 'stage_ui.mjs'), root, page]);
  // The widget alone, with no home, markers or route: then nothing but the dots is drawn and
  // nothing moves by itself.
  fs.writeFileSync(path.join(page, 'map-only.html'), `<!doctype html><style>body{margin:0}
#w{width:748px;height:640px}canvas{width:100%;height:100%;display:block}</style>
<div id="w"><canvas id="map"></canvas></div><script src="map-data.js"></script><script src="map.js"></script>`);
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

async function openMap(scale, { worker }) {
  const tab = await browser.newPage({ viewport: { width: 900, height: 700 }, deviceScaleFactor: scale });
  if (!worker) await tab.addInitScript(() => { delete window.Worker; });
  await tab.goto(`file://${path.join(tmp, 'page', 'map-only.html')}`);
  await tab.evaluate(() => {
    OmbrelMap.init(document.getElementById('map'), () => {});
    OmbrelMap.setModel({ home: null, markers: [], active: null });
    OmbrelMap.resize();
  });
  return tab;
}

// A digest of the canvas's pixels.
const picture = (tab) => tab.evaluate(() => {
  const c = document.getElementById('map');
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let h = 0;
  for (let i = 0; i < d.length; i++) h = (Math.imul(h, 31) + d[i]) | 0;
  return `${c.width}x${c.height}:${h}`;
});

const STEPS = [
  ['fit', [[37.62, 55.75], [8.68, 50.11], [4.9, 52.37]]],
  ['zoom', 1.01], ['zoom', 1.4], ['zoom', 1 / 1.4], ['zoom', 1 / 1.4], ['zoom', 1 / 1.4],
  ['fit', [[-74.01, 40.71], [139.69, 35.69]]],
];
const step = (tab, [op, arg]) => tab.evaluate(([o, a]) => (o === 'fit' ? OmbrelMap.fit(a, true) : OmbrelMap.zoom(a)), [op, arg]);

for (const scale of [1, 2]) {
  test(`at pixel ratio ${scale} the worker's layers are the page's own picture`, async () => {
    const own = await openMap(scale, { worker: false });
    const painted = await openMap(scale, { worker: true });
    for (const s of STEPS) {
      await step(own, s);
      await step(painted, s);
      // The page paints at its next frame; two equal looks apart mean it has.
      let want = await picture(own);
      for (let seen = null; seen !== want;) {
        seen = want;
        await new Promise((r) => setTimeout(r, 300));
        want = await picture(own);
      }
      await until(async () => (await picture(painted)) === want, `the worker's layer after ${JSON.stringify(s)}`,
        { ms: 60000, step: 200 });
    }
    await own.close();
    await painted.close();
  });
}

test('a frame while the layer is painted draws the last layer moved, not the dots', async () => {
  const tab = await openMap(2, { worker: true });
  // The first layer in place: the picture stays the same over two looks apart.
  let last = await picture(tab);
  for (let seen = null; seen !== last;) {
    seen = last;
    await new Promise((r) => setTimeout(r, 300));
    last = await picture(tab);
  }
  const drawn = await tab.evaluate(async () => {
    const P = CanvasRenderingContext2D.prototype;
    const seen = { arcs: 0, moved: 0 };
    const arc = P.arc;
    P.arc = function (...a) {
      seen.arcs++;
      return arc.apply(this, a);
    };
    const draw = P.drawImage;
    P.drawImage = function (...a) {
      if (this.canvas.id === 'map' && a.length === 5) seen.moved++;
      return draw.apply(this, a);
    };
    // The new layer stays on its way (the painter never hears of it), however slow or quick
    // the machine: a frame meanwhile has to make do with the last one.
    const ask = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function () {};
    OmbrelMap.zoom(1.2);
    for (const start = performance.now(); seen.moved < 1 && performance.now() - start < 20000;)
      await new Promise((r) => setTimeout(r, 20));
    Worker.prototype.postMessage = ask;
    return seen;
  });
  assert.equal(drawn.arcs, 0, 'no dot is painted in the page');
  assert.ok(drawn.moved >= 1, 'the last layer, scaled');
  await tab.close();
});
