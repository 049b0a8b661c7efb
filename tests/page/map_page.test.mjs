// The page's side of the map: the model built from the snapshot, the chip, the choice of
// framing and when the page asks for it, and the map's clicks, buttons and pause.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, snapshot, withSub } from './page_scope.mjs';

const srv = (id, country, extra = {}) => ({
  id, name: `${country} #1`, remark: '', country, exit_country: null, lte: false, protocol: 'REALITY', ...extra,
});
const DE = srv('de0000000001', 'DE');
const NL = srv('nl0000000001', 'NL');
const US = srv('us0000000001', 'US');
const XZ = srv('xz0000000001', 'XZ');
const LTE_FI = srv('lt0000000001', 'RU', { lte: true, exit_country: 'FI', protocol: 'gRPC' });
const LTE = srv('lt0000000002', 'RU', { lte: true });
const CONN = snapshot().conn;
const MOSCOW = { ip: '1.1.1.1', country_code: 'RU', city: 'Moscow', lat: 55.75, lon: 37.62 };
const TALLINN = { ip: '1.1.1.2', country_code: 'EE', city: 'Tallinn', lat: 59.44, lon: 24.75 };

const state = (servers, status = 'off', serverId = null, parts = {}) => withSub(servers, {
  settings: { lang: 'en', favorites: [] }, conn: { ...CONN, status, server_id: serverId }, ...parts,
});

async function open(snap, opts = {}) {
  const p = loadPage({ ...opts, map: 'stub', replies: { get_state: snap, ...opts.replies } });
  await p.start();
  return p;
}

test('the model: a marker per country group with a known city, home, and the active server\'s point', async () => {
  const servers = [DE, srv('de0000000002', 'DE'), LTE_FI, XZ, NL, LTE];
  const p = await open(state(servers, 'on', LTE_FI.id, { home: MOSCOW, pings: { [DE.id]: 90, 'de0000000002': 40, [LTE_FI.id]: 70 } }));
  assert.deepEqual(p.map.model(), {
    home: { lon: 37.62, lat: 55.75, label: 'You · Moscow' },
    markers: [
      { key: 'DE', lon: 8.68, lat: 50.11, label: 'Germany · 40 ms' },
      { key: 'NL', lon: 4.9, lat: 52.37, label: 'Netherlands' },
    ],
    active: { key: 'LTE', lon: 24.94, lat: 60.17, label: 'LTE bypass · 70 ms', status: 'on' },
  });

  const cases = [
    // [active server, home, active point, home point]
    [LTE, MOSCOW, { key: 'LTE', lon: 37.62, lat: 55.75, label: 'LTE bypass', status: 'connecting' }, 'You · Moscow'],
    [XZ, null, null, 'You'],
    [NL, { ...MOSCOW, city: '' }, { key: 'NL', lon: 4.9, lat: 52.37, label: 'Netherlands', status: 'connecting' }, 'You · Russia'],
    [DE, { ...MOSCOW, lat: 0, lon: 0 }, { key: 'DE', lon: 8.68, lat: 50.11, label: 'Germany', status: 'connecting' }, 'You'],
  ];
  for (const [s, home, active, homeLabel] of cases) {
    await p.emit('state', state(servers, 'connecting', s.id, { home }));
    const m = p.map.model();
    assert.deepEqual(m.active, active, s.id);
    assert.deepEqual(m.home, { lon: home && home.lat ? home.lon : 37.62, lat: home && home.lat ? home.lat : 55.75, label: homeLabel }, s.id);
  }
  p.close();
});

test('the chip sums the state up in one line', async () => {
  const chip = (p) => {
    const el = p.$('#mapChip');
    return [el.hidden, el.querySelector('.led').className, el.querySelector('.chip-t').textContent, el.querySelector('.mut').textContent];
  };
  const servers = [DE, XZ, LTE_FI];
  const p = await open(state(servers));
  const cases = [
    // [snapshot, led, text, muted part]
    [state(servers), 'led bad', 'Traffic goes directly · pick a country on the map', ' · pick a country on the map'],
    [state(servers, 'error', DE.id, { conn: { ...CONN, status: 'off', blocked: true } }), 'led bad', 'Internet blocked · kill switch', ' · kill switch'],
    [state(servers, 'connecting', DE.id, { home: MOSCOW }), 'led warn', 'Moscow → Germany #1 · connecting', ' · connecting'],
    [state(servers, 'on', DE.id, { home: { ...MOSCOW, city: '' }, pings: { [DE.id]: 35 } }), 'led ok', 'Russia → Germany #1 · REALITY · 35 ms', ' · REALITY · 35 ms'],
    [state(servers, 'on', XZ.id, { pings: { [XZ.id]: null } }), 'led ok', 'You → XZ #1 · REALITY', ' · REALITY'],
    [state(servers, 'on', LTE_FI.id, { home: { ...MOSCOW, lat: 0, lon: 0 } }), 'led ok', 'Moscow → Finland #1 · gRPC', ' · gRPC'],
  ];
  for (const [snap, led, text, muted] of cases) {
    await p.emit('state', snap);
    assert.deepEqual(chip(p), [false, led, text, muted], text);
  }
  await p.emit('state', state([{ ...DE, protocol: '<i>x</i>' }], 'on', DE.id));
  assert.equal(p.$('#mapChip i'), null);
  p.close();
});

test('framing: the route, the active server\'s surroundings, or home with the servers near it', async () => {
  const p = await open(state([DE]));
  const fitOf = async (snap) => {
    await p.emit('state', snap);
    p.map.calls.length = 0;
    p.call('fitView', true);
    return p.map.fits();
  };
  const cases = [
    // [snapshot, points]
    [state([DE, NL, US], 'off', null, { home: MOSCOW }), [[37.62, 55.75], [8.68, 50.11], [4.9, 52.37]]],
    [state([US, XZ, LTE_FI]), [[37.62, 55.75], [-2.38, 43.75], [40.62, 62.75]]],
    [state([US], 'off', null, { home: { ...MOSCOW, lat: 40, lon: -100 } }), [[-100, 40], [-140, 28], [-97, 47]]],
    [state([DE, NL], 'on', DE.id, { home: MOSCOW }), [[37.62, 55.75], [8.68, 50.11]]],
    [state([srv('fi0000000001', 'FI')], 'connecting', 'fi0000000001', { home: TALLINN }), [[10.94, 53.17], [38.94, 66.17]]],
    // The server's country has no city: framed as if nothing were active.
    [state([XZ, NL], 'on', XZ.id, { home: MOSCOW }), [[37.62, 55.75], [4.9, 52.37]]],
  ];
  for (const [snap, points] of cases) {
    const fits = await fitOf(snap);
    assert.equal(fits.length, 1);
    const [got, instant] = fits[0];
    assert.equal(instant, true);
    assert.equal(got.length, points.length);
    got.forEach((pt, i) => pt.forEach((v, k) => assert.ok(Math.abs(v - points[i][k]) < 1e-9, `${JSON.stringify(got)}`)));
  }
  assert.deepEqual(await fitOf(snapshot()), [], 'nothing without a subscription');
  p.close();
});

test('when the page frames the map: entering the main screen at once, status changes and home\'s arrival with a glide', async () => {
  const p = await open(snapshot());
  const since = () => {
    const calls = p.map.calls.filter((c) => c[0] !== 'setModel').map((c) => (c[0] === 'fit' ? ['fit', c[2]] : c));
    p.map.calls.length = 0;
    return calls;
  };
  assert.deepEqual(since(), [['init'], ['setPaused', false]]);
  const steps = [
    // [snapshot, calls]
    [state([DE]), [['resize'], ['fit', true], ['fit', false]]],     // the main screen; home unknown
    [state([DE]), []],
    [state([DE], 'off', null, { home: MOSCOW }), [['fit', false]]],  // home arrives
    [state([DE], 'connecting', DE.id, { home: MOSCOW }), [['fit', false]]],
    [state([DE], 'connecting', DE.id, { home: TALLINN }), []],       // home moves while a server is active
    [state([DE], 'on', DE.id, { home: TALLINN }), [['fit', false]]],
    [state([DE], 'error', null, { home: TALLINN }), []],
    [state([DE], 'off', null, { home: TALLINN }), [['fit', false]]],
    [snapshot(), []],
    [state([DE], 'off', null, { home: TALLINN }), [['resize'], ['fit', true]]],
  ];
  for (const [i, [snap, want]] of steps.entries()) {
    await p.emit('state', snap);
    assert.deepEqual(since(), want, `step ${i}`);
  }
  p.close();
});

test('a marker click connects to its country unless that country is in use; buttons zoom and frame; a hidden window pauses the map', async () => {
  const p = await open(state([DE, NL], 'on', DE.id, { home: MOSCOW }));
  p.map.pick('DE');
  p.map.pick('NL');
  assert.deepEqual(p.calls('invoke', 'connect').map((c) => c[2]), [{ serverId: null, group: 'NL' }]);

  p.map.calls.length = 0;
  p.click('#zin');
  p.click('#zout svg');
  p.click('#zfit');
  assert.deepEqual(p.map.calls.map((c) => (c[0] === 'fit' ? ['fit', c[2]] : c)), [['zoom', 1.4], ['zoom', 1 / 1.4], ['fit', false]]);

  p.map.calls.length = 0;
  await p.emit('app-visibility', false);
  await p.emit('app-visibility', true);
  assert.deepEqual(p.map.calls, [['setPaused', true], ['setPaused', false]]);
  p.close();
});

test('a burst of pings updates the list and the map together in one frame', async () => {
  const p = await open(state([DE, NL]));
  const models = p.map.models.length;
  for (let i = 0; i < 30; i++) await p.emit('ping', { id: i % 2 ? DE.id : NL.id, ms: 100 + i });
  assert.equal(p.map.models.length, models, 'nothing before the frame');
  await p.advance(16);
  assert.equal(p.map.models.length, models + 1);
  assert.deepEqual(p.map.model().markers.map((m) => m.label), ['Germany · 129 ms', 'Netherlands · 128 ms']);
  assert.equal(p.$('#list .loc[data-key="DE"] .loc-main .ping').textContent, '129 ms');
  p.close();
});
