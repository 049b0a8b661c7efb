// The server list and the world map in headless Chromium against the real client, with a
// subscription of 60 servers in 20 countries and an LTE group: search, tabs, favourites in
// settings.json, connecting by group, server and fastest row, a pick on the map against a
// drag, the latency pass drawn in list and map together, and no map frames while hidden.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { COUNTRIES, flagOf, recordMap, shoot, snapshotOf, switchLanguage, text, until, withMainScreen } from './browser_world.mjs';

let world;
let client;
let page;
withMainScreen({ init: recordMap, ready: (env) => ({ world, client, page } = env) });

const rowKeys = () => page.$$eval('#list .loc[data-key]', (rows) => rows.map((r) => r.dataset.key));
const connects = () => page.invoked('connect');
const status = async () => (await snapshotOf(page)).conn;

async function waitConnected(check, what) {
  return until(async () => {
    const c = await status();
    return c.status === 'on' && check(c) ? c : null;
  }, what, { ms: 30000, detail: () => client.output().slice(-2000) });
}

async function disconnect() {
  if ((await status()).status === 'off') return;
  await page.click('#cta');
  await until(async () => (await status()).status === 'off', 'the connection off');
}

test('search, tabs and favourites; screenshots of the list in both languages', async () => {
  const all = await rowKeys();
  assert.deepEqual([...all].sort(), [...COUNTRIES, 'LTE'].sort());
  for (const lang of ['en', 'ru']) {
    await switchLanguage(page, lang);
    await shoot(page, `main-off-${lang}`);
    await page.click('#list .loc[data-key="DE"] [data-act="exp"]');
    await until(async () => (await page.locator('#list .loc[data-key="DE"] [data-act="srv"]').count()) === 3, 'the open group');
    await shoot(page, `list-expanded-${lang}`);
    await page.click('#list .loc[data-key="DE"] [data-act="exp"]');

    await page.click('#tabs [data-tab="lte"]');
    assert.deepEqual(await rowKeys(), ['LTE']);
    await shoot(page, `list-lte-${lang}`);
    await page.click('#tabs [data-tab="all"]');

    await page.fill('#q', 'zzzz');
    assert.equal((await page.textContent('#list .empty')).trim(), await text(page, lang, 'empty.search', { q: 'zzzz' }));
    await shoot(page, `list-empty-search-${lang}`);
    await page.fill('#q', '');
  }
  await switchLanguage(page, 'en');

  // A query matches a city of a server, a country code or a protocol.
  await page.fill('#q', 'helsinki');
  assert.deepEqual((await rowKeys()).sort(), ['FI', 'LTE']);
  await page.fill('#q', 'vless');
  assert.equal((await rowKeys()).length, all.length);
  await page.fill('#q', '');

  // A favourite is stored in settings.json and makes the favourites tab.
  await page.click('#tabs [data-tab="fav"]');
  assert.equal((await page.textContent('#list .empty')).trim(), await text(page, 'en', 'empty.fav'));
  await page.click('#tabs [data-tab="all"]');
  // Two stars pressed before the client has answered the first: both are kept.
  await page.evaluate(() => {
    for (const key of ['JP', 'LTE']) document.querySelector(`#list .loc[data-key="${key}"] [data-act="fav"]`).click();
  });
  await until(() => (client.settingsFile().favorites || []).length === 2, 'two favourites saved');
  assert.deepEqual(client.settingsFile().favorites.sort(), ['JP', 'LTE']);
  await page.click('#tabs [data-tab="fav"]');
  assert.deepEqual(await rowKeys(), ['JP', 'LTE']);
  await page.click('#list .loc[data-key="JP"] [data-act="fav"]');
  await until(async () => (await rowKeys()).join() === 'LTE', 'one favourite left');
  assert.deepEqual(client.settingsFile().favorites, ['LTE']);
  await page.click('#tabs [data-tab="all"]');
  assert.deepEqual(page.errors, []);
});

test('the latency pass reaches list and map together, its bursts merged into one redraw a frame', async () => {
  await page.evaluate(async () => {
    const seen = { frame: 0, events: 0, states: 0, pingFrames: [], renders: [] };
    window.__pass = seen;
    (function tick() {
      seen.frame++;
      requestAnimationFrame(tick);
    }());
    await ombrelHost.listen('ping', () => {
      seen.events++;
      if (seen.pingFrames.at(-1) !== seen.frame) seen.pingFrames.push(seen.frame);
    });
    await ombrelHost.listen('state', () => { seen.states++; });
    // At every map update the list beside it must already show the same latencies.
    const digits = (s) => (String(s).match(/\d+/) || [''])[0];
    const setModel = OmbrelMap.setModel;
    OmbrelMap.setModel = function noted(model) {
      const list = {};
      for (const row of document.querySelectorAll('#list .loc[data-key]')) {
        list[row.dataset.key] = digits(row.querySelector('.loc-main > .ping')?.textContent);
      }
      seen.renders.push({ frame: seen.frame, events: seen.events,
        mismatch: model.markers.filter((m) => list[m.key] !== undefined && digits(m.label.replace(/^\D*/, '')) !== list[m.key])
          .map((m) => `${m.key}: map "${m.label}", list "${list[m.key]}"`) });
      return setModel.call(this, model);
    };
  });
  // The pass that followed the subscription's arrival has ended before this one is counted.
  await until(async () => (await snapshotOf(page)).pinging === false, 'the first pass over');
  await page.waitForTimeout(300);
  await page.evaluate(() => Object.assign(window.__pass, { events: 0, states: 0, pingFrames: [], renders: [] }));
  await page.click('#pingBtn');
  await until(async () => (await snapshotOf(page)).pinging === true, 'the pass started');
  await until(async () => (await snapshotOf(page)).pinging === false
    && Object.keys((await snapshotOf(page)).pings).length >= world.servers().length, 'the latency pass', { ms: 60000 });
  // Every ping event has reached the page and a redraw has followed the last of them, however
  // late a busy machine lets them come; then a moment in which a redraw too many would show.
  const seen = () => page.evaluate(() => window.__pass);
  await until(async () => {
    const { events, renders } = await seen();
    return events >= world.servers().length && renders.at(-1)?.events === events;
  }, 'every ping drawn', { detail: async () => {
    const { events, renders } = await seen();
    return `${events} ping events, ${renders.length} redraws`;
  } });
  await page.waitForTimeout(100);
  const pass = await seen();
  assert.ok(pass.events >= world.servers().length, `${pass.events} ping events`);
  assert.deepEqual(pass.renders.flatMap((r) => r.mismatch), []);
  // Pings that arrive within one frame are drawn once: at most one redraw for each frame in
  // which pings came, besides the redraw of each "state" event.
  assert.ok(pass.renders.length <= pass.pingFrames.length + pass.states,
    `${pass.renders.length} redraws for ${pass.events} pings in ${pass.pingFrames.length} frames and ${pass.states} states`);
  const rowPing = (key) => page.textContent(`#list .loc[data-key="${key}"] .loc-main > .ping`);
  assert.match(await rowPing('DE'), /\d+/);
  assert.equal((await rowPing('AM')).trim(), await text(page, 'en', 'ping.fail'));
});

test('a pick on the map connects to that country and a drag does not; list rows connect by group, server and fastest', async () => {
  const box = await page.locator('#map').boundingBox();
  // A marker away from the others and the edges, so that one point hits it alone.
  const discs = await page.evaluate(() => window.__map.arcs.filter((a) => a[2] === 4.6));
  assert.ok(discs.length >= 10, `${discs.length} markers drawn`);
  const apart = (d) => Math.min(...discs.filter((o) => o !== d).map((o) => Math.hypot(o[0] - d[0], o[1] - d[1])));
  const inside = discs.filter((d) => d[0] > 40 && d[0] < box.width - 40 && d[1] > 60 && d[1] < box.height - 60);
  const [x, y] = inside.sort((a, b) => apart(b) - apart(a))[0];

  // A drag that starts on the marker moves the map and connects nowhere.
  const sent = connects().length;
  await page.mouse.move(box.x + x, box.y + y);
  await page.mouse.down();
  await page.mouse.move(box.x + x + 30, box.y + y + 20, { steps: 5 });
  await page.mouse.move(box.x + x + 60, box.y + y + 40, { steps: 5 });
  await page.mouse.up();
  await page.waitForTimeout(300);
  assert.equal(connects().length, sent);
  // The frame that shows it may come late on a busy machine.
  await until(() => page.evaluate(([px, py]) => window.__map.arcs.some((a) => a[2] >= 4.6 && Math.hypot(a[0] - px, a[1] - py) < 2), [x + 60, y + 40]),
    'the marker following the drag');

  // A click on it connects to its country.
  await page.mouse.move(box.x + x + 60, box.y + y + 40);
  await until(() => page.evaluate(() => window.__map.arcs.some((a) => a[2] === 6)), 'the marker under the pointer');
  const label = await page.evaluate(() => window.__map.texts.at(-1));
  await page.mouse.down();
  await page.mouse.up();
  await until(() => connects().length === sent + 1, 'a connect from the map');
  const pick = connects().at(-1);
  assert.equal(pick.serverId, null);
  const name = (await page.textContent(`#list .loc[data-key="${pick.group}"] .loc-txt b`)).trim();
  assert.ok(label.startsWith(name), `label "${label}" for group ${pick.group} (${name})`);
  const inGroup = (key) => new Set(world.servers()
    .filter((s) => s.remark.startsWith(flagOf(key)) && !/\[LTE\]/.test(s.remark)).map((s) => s.id));
  await waitConnected((c) => inGroup(pick.group).has(c.server_id), `a connection in ${pick.group}`);
  await disconnect();

  // The group row, a server row and the fastest row.
  const group = pick.group === 'NL' ? 'SE' : 'NL';
  await page.click(`#list .loc[data-key="${group}"] [data-act="group"]`);
  assert.deepEqual(connects().at(-1), { serverId: null, group });
  await waitConnected((c) => inGroup(group).has(c.server_id), `a connection in ${group}`);
  await until(async () => (await page.locator(`#list .loc.is-on[data-key="${group}"]`).count()) === 1, 'the row of the connected group');

  await page.click('#list .loc[data-key="FR"] [data-act="exp"]');
  const server = await page.getAttribute('#list .loc[data-key="FR"] [data-act="srv"] >> nth=1', 'data-id');
  await page.click(`#list [data-act="srv"][data-id="${server}"]`);
  assert.deepEqual(connects().at(-1), { serverId: server, group: null });
  await waitConnected((c) => c.server_id === server, 'the chosen server');
  await until(async () => (await page.locator(`#list [data-act="srv"].cur[data-id="${server}"]`).count()) === 1, 'the current server marked');

  await page.click('#list [data-act="fast"]');
  assert.deepEqual(connects().at(-1), { serverId: null, group: '*' });
  const best = (await snapshotOf(page)).best;
  await waitConnected((c) => c.server_id && c.server_id !== server || c.server_id === best, 'the fastest server');
  await disconnect();
  assert.deepEqual(page.errors, []);
});

test('the map draws nothing while the window is hidden and draws again once it shows', async () => {
  await page.evaluate(async () => {
    window.__vis = [];
    await ombrelHost.listen('app-visibility', (e) => window.__vis.push(e.payload));
  });
  const frames = () => page.evaluate(() => window.__map.frames);
  const during = async (ms) => {
    const a = await frames();
    await page.waitForTimeout(ms);
    return (await frames()) - a;
  };
  // More than three frames drawn from now on; a busy machine may draw them slowly.
  const drawing = async (what) => {
    const a = await frames();
    await until(async () => (await frames()) - a > 3, what, { ms: 15000, detail: async () => `${(await frames()) - a} frames` });
  };
  await drawing('frames while shown');

  // The close button hides the window to the tray (the default), which pauses the map.
  assert.equal(client.settingsFile().close_to_tray, true);
  await page.click('#wClose');
  await until(() => page.evaluate(() => window.__vis.includes(false)), 'app-visibility false');
  await page.waitForTimeout(100);
  assert.equal(await during(600), 0);

  // A second start shows the window again.
  await client.secondStart();
  await until(() => page.evaluate(() => window.__vis.at(-1) === true), 'app-visibility true');
  // The page catches up on what changed while hidden first; on a busy machine that takes a while.
  await drawing('frames after showing');
});

test('a window of the minimum size puts the map in a band above the panel and the list', async () => {
  await page.setViewportSize({ width: 420, height: 600 });
  await page.waitForTimeout(200);
  const map = await page.locator('#mapwrap').boundingBox();
  const panel = await page.locator('#status').boundingBox();
  const list = await page.locator('#list').boundingBox();
  assert.equal(Math.round(map.height), 230);
  assert.ok(map.y + map.height <= panel.y && panel.y < list.y, JSON.stringify({ map, panel, list }));
  assert.ok(list.width <= 420);
  await shoot(page, 'main-narrow-en');
  await switchLanguage(page, 'ru');
  await shoot(page, 'main-narrow-ru');
  await switchLanguage(page, 'en');
  await page.setViewportSize({ width: 1120, height: 720 });
});
