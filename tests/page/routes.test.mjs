// The routes editor: how one entry is read, how a box is split, the checks before saving, the
// save itself, and the editor's life across renders and the drawer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, snapshot } from './page_scope.mjs';

const SERVER = { id: 'aaaaaaaaaaaa', name: 'A', remark: '', country: 'DE', exit_country: null, lte: false, protocol: 'REALITY' };

function snap(route_proxy = [], route_direct = []) {
  const base = snapshot();
  return {
    ...base,
    sub: { info: { title: 'Plan', expire: null }, servers: [SERVER], url_masked: 'u' },
    settings: { ...base.settings, route_proxy, route_direct },
  };
}

async function open(state, replies = {}) {
  const p = loadPage({ replies: { get_state: state, ...replies } });
  await p.start();
  p.click('#openSettings');
  return p;
}

function type(p, proxy, direct) {
  p.$('#routesProxy').value = proxy;
  p.$('#routesDirect').value = direct;
}

test('one entry is stored in the form the program routes, or refused', async () => {
  const p = loadPage();
  const cases = [
    // Subnets stay as typed; a site with "/" and digits is no subnet.
    ['10.0.0.0/8', '10.0.0.0/8'],
    ['  10.0.0.0/08 ', '10.0.0.0/08'],
    ['10.0.0.0/33', null],
    ['2001:DB8::/32', '2001:db8::/32'],
    ['::/0', '::/0'],
    ['2001:db8::/129', null],
    ['example.com/24', null],
    // Addresses.
    ['[2001:db8::1]', '2001:db8::1'],
    ['[::1]/path', '::1'],
    ['1.2.3.4:8080', '1.2.3.4'],
    ['http://1.2.3.4/x', '1.2.3.4'],
    ['user:secret@1.2.3.4:8080/x', '1.2.3.4'],
    ['1.2.3.4\\path', '1.2.3.4'],
    // Numbers the URL parser would turn into another address text are refused, as a subnet
    // with such an address is.
    ['1.2', null],
    ['10.1', null],
    ['192.168.001.010', null],
    ['192.168.1.010', null],
    ['4294967295', null],
    ['0x7f.1', null],
    ['1.2.3.4.', null],
    ['\uff11.2.3.4', null],
    ['192.168.001.0/24', null],
    // Sites: scheme, case, www, path, port, wildcard.
    ['HTTPS://WWW.Example.COM:8443/Path?q=1#top', 'example.com'],
    ['*.example.com', 'example.com'],
    ['.example.com', 'example.com'],
    ['sub.example.co.uk', 'sub.example.co.uk'],
    ['ПРИМЕР.РФ', 'пример.рф'],
    ['https://www.пример.рф/путь', 'пример.рф'],
    ['xn--e1afmkfd.xn--p1ai', 'xn--e1afmkfd.xn--p1ai'],
    ['localhost', null],
    ['www.com', null],
    ['example.123', null],
    ['a_b.example.com', null],
    ['-a.example.com', null],
    [`${'a'.repeat(64)}.com`, null],
    ['exa mple.com', null],
    ['', null],
    // Forms the program would drop are refused, or read as the bare host it routes.
    ['10.01.0.0/8', null],
    ['010.0.0.0/8', null],
    ['1:::2', null],
    ['[1:::2]', null],
    ['12345::1', null],
    ['1:2:3:4:5:6:7:8:9', null],
    ['1:2:3:4:5:6:7:8', '1:2:3:4:5:6:7:8'],
    [':::/64', null],
    ['1::2::3/64', null],
    ['user@example.com', 'example.com'],
    ['user:secret@www.example.com:8080', 'example.com'],
    ['example.com\\path', 'example.com'],
    ['example.com:', 'example.com'],
    ['пользователь@пример.рф', 'xn--e1afmkfd.xn--p1ai'],
  ];
  for (const [entry, want] of cases) assert.equal(p.call('normSite', entry), want, JSON.stringify(entry));
  p.close();
});

test('a box is split at line feeds, commas, semicolons and blanks; repeats are stored once, at their first place', () => {
  const p = loadPage();
  const got = p.json('parseSites("b.example, a.example;\\n\\n WWW.B.example\\tbad one bad 10.0.0.0/8;a.example")');
  assert.deepEqual(got, { ok: ['b.example', 'a.example', '10.0.0.0/8'], bad: ['bad', 'one', 'bad'] });
  assert.deepEqual(p.json('parseSites("")'), { ok: [], bad: [] });
  p.close();
});

test('unrecognised entries, entries in both lists and overlong lists are reported together, and nothing is sent', async () => {
  const many = Array.from({ length: 501 }, (_, i) => `site${i}.example`);
  const p = await open(snap(['old.example']));
  p.click('#routesEdit');
  const proxy = 'good.example\nbad1\nBoth.example\nbad1';
  const direct = ['bad2', 'both.example', ...many].join('\n');
  type(p, proxy, direct);
  p.click('#routesSave');
  await p.advance(0);
  assert.equal(p.text('#routesErr'), [
    'Could not recognize: bad1, bad1, bad2',
    'A site cannot be in both lists: both.example',
    'A list can have at most 500 lines',
  ].join('\n'));
  assert.deepEqual(p.calls('invoke', 'set_settings'), []);
  assert.equal(p.$('#routesBox').hidden, false);
  assert.equal(p.$('#routesProxy').value, proxy);
  assert.equal(p.$('#routesDirect').value, direct);
  p.close();
});

test('500 entries fit a list, counted after reading them; a save sends both lists and closes the editor', async () => {
  const five = Array.from({ length: 500 }, (_, i) => `site${i}.example`);
  const cases = [
    ['500 distinct', five.join('\n'), five],
    ['501 lines, 500 distinct', [...five, 'WWW.SITE7.example'].join('\n'), five],
    ['a few', 'https://YouTube.com/watch, 8.8.8.8\n', ['youtube.com', '8.8.8.8']],
  ];
  for (const [label, text, list] of cases) {
    const p = await open(snap(['old.example']), { set_settings: ({ patch }) => snap(patch.route_proxy, patch.route_direct) });
    p.click('#routesEdit');
    type(p, text, 'bank.example');
    p.click('#routesSave');
    await p.advance(0);
    assert.deepEqual(p.calls('invoke', 'set_settings').map((e) => e[2]), [{ patch: { route_proxy: list, route_direct: ['bank.example'] } }], label);
    assert.equal(p.$('#routesBox').hidden, true, label);
    assert.equal(p.$('#routesEdit').hidden, false, label);
    assert.equal(p.text('#routesSum'), `Through VPN: ${list.length} · Direct: 1`, label);
    assert.deepEqual([p.toast().text, p.toast().err], ['Your sites are saved', false], label);
    p.close();
  }
});

test('a refused save shows the raw text and keeps the editor open with the typed text', async () => {
  const raw = 'invalid type: string "x", expected a sequence';
  const p = await open(snap(), { set_settings: () => { throw raw; } });
  p.click('#routesEdit');
  type(p, 'a.example', '');
  p.click('#routesSave');
  await p.advance(0);
  assert.deepEqual([p.toast().text, p.toast().err], [raw, true]);
  assert.equal(p.$('#routesBox').hidden, false);
  assert.equal(p.$('#routesProxy').value, 'a.example');
  assert.deepEqual(p.calls('invoke', 'set_settings').map((e) => e[2]), [{ patch: { route_proxy: ['a.example'], route_direct: [] } }]);
  p.close();
});

test('the editor opens filled from the stored lists, Cancel drops the typed text, and renders and the drawer keep it', async () => {
  const p = await open(snap());
  assert.equal(p.text('#routesSum'), 'Choose which sites open through the VPN and which directly');
  await p.emit('state', snap(['a.example', 'b.example'], ['10.0.0.0/8']));
  assert.equal(p.text('#routesSum'), 'Through VPN: 2 · Direct: 1');
  assert.equal(p.$('#routesBox').hidden, true);

  p.click('#routesEdit');
  assert.equal(p.$('#routesBox').hidden, false);
  assert.equal(p.$('#routesEdit').hidden, true);
  assert.equal(p.$('#routesProxy').value, 'a.example\nb.example');
  assert.equal(p.$('#routesDirect').value, '10.0.0.0/8');
  assert.equal(p.document.activeElement, p.$('#routesProxy'));

  // Typed text survives a new snapshot and a closed drawer.
  type(p, 'typed.example', 'nope');
  p.click('#routesSave');
  await p.advance(0);
  await p.emit('state', snap(['c.example'], []));
  p.click('#dSettings [data-close]');
  p.click('#openSettings');
  assert.equal(p.$('#routesBox').hidden, false);
  assert.equal(p.$('#routesProxy').value, 'typed.example');
  assert.equal(p.text('#routesErr'), 'Could not recognize: nope');

  p.click('#routesCancel');
  assert.equal(p.$('#routesBox').hidden, true);
  assert.equal(p.$('#routesEdit').hidden, false);
  p.click('#routesEdit');
  assert.equal(p.$('#routesProxy').value, 'c.example');
  assert.equal(p.$('#routesDirect').value, '');
  assert.equal(p.text('#routesErr'), '');
  p.close();
});
