// The status panel: its states, place and meta line, error line, warning box, main button and
// tiles; the map footer's chips and the days pill; texts from outside kept as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, snapshot } from './page_scope.mjs';

const DE = { id: 'aaaaaaaaaaaa', name: 'Frankfurt #3', remark: 'x', country: 'DE', exit_country: null, lte: false, protocol: 'REALITY' };
const NL = { id: 'bbbbbbbbbbbb', name: 'Amsterdam', remark: 'y', country: 'NL', exit_country: null, lte: false, protocol: 'gRPC' };
const LTE = { id: 'cccccccccccc', name: 'LTE #12', remark: 'z', country: 'RU', exit_country: 'FI', lte: true, protocol: 'XHTTP' };
const HOME = { ip: '203.0.113.7', country_code: 'RU', city: 'Moscow', lat: 55.7, lon: 37.6 };

/** A snapshot with a subscription of DE, NL and LTE; conn and settings are merged in. */
function snap({ conn = {}, settings = {}, ...top } = {}) {
  const base = snapshot();
  return {
    ...base,
    best: null,
    home: HOME,
    pings: { [DE.id]: 84 },
    sub: { info: { title: 'Plan', expire: null, support_url: null }, servers: [DE, NL, LTE], url_masked: 'https://x.example/ab••••••cd' },
    ...top,
    conn: { ...base.conn, ...conn },
    settings: { ...base.settings, kill_switch: false, last_server: null, ...settings },
  };
}

async function open(state, replies = {}) {
  const p = loadPage({ replies: { get_state: state, ...replies } });
  await p.start();
  return p;
}

function panel(p) {
  const warn = p.$('#stWarn');
  return {
    state: p.$('#status').dataset.state,
    text: p.text('#stText'),
    heading: p.text('#stCountry'),
    meta: p.text('#stMeta'),
    err: p.$('#stErr').hidden ? null : p.text('#stErr'),
    warn: warn.hidden ? null : `${warn.classList.contains('bad') ? 'red' : 'amber'}: ${p.text('#stWarnText')} [${p.text('#reclaim')}]`,
    cta: `${p.$('#cta').className}: ${p.text('#cta')}`,
    tiles: [...p.document.querySelectorAll('#tiles .tile')].map((el) => `${el.children[0].textContent}=${el.children[1].textContent}`).join(' | '),
  };
}

test('the panel follows the connection: states, texts, error line, warning and main button', async () => {
  const cases = [
    ['block left by the previous run', snap({ conn: { status: 'error', error: 'killswitch_active', blocked: true }, settings: { mode: 'tun', kill_switch: true } }), {
      state: 'blocked', text: 'Internet blocked', heading: 'Russia', meta: 'Kill switch: no traffic bypasses the VPN', err: null,
      warn: 'red: The internet comes back once Ombrel connects. [Remove block]', cta: 'cta: Try again',
      tiles: 'Protocol=Auto | Mode=TUN | RU sites=Direct',
    }],
    ['blocked with another error', snap({ conn: { status: 'error', error: 'server_unreachable', blocked: true } }), {
      state: 'blocked', err: 'The server isn’t responding. Pick another server or protocol.', cta: 'cta: Try again',
    }],
    ['error without a block', snap({ conn: { status: 'error', error: 'tun:service_missing' } }), {
      state: 'off', text: 'Not connected', err: 'The Ombrel service isn’t installed. Install it in Settings, under Mode.', warn: null, cta: 'cta: Try again',
    }],
    ['off with the last server in the list', snap({ settings: { last_server: DE.id } }), {
      state: 'off', text: 'Not protected', heading: 'Russia', meta: 'IP 203.0.113.7 · your provider sees your traffic', err: null, warn: null,
      cta: 'cta: Connect: Germany', tiles: 'Protocol=REALITY | Mode=Proxy | RU sites=Direct',
    }],
    ['off, the last server an LTE one', snap({ settings: { last_server: LTE.id } }), { cta: 'cta: Connect: LTE bypass', tiles: 'Protocol=XHTTP | Mode=Proxy | RU sites=Direct' }],
    ['off, last server gone, no home', snap({ home: null, settings: { last_server: 'gone' } }), {
      heading: 'Your connection', meta: 'Your provider sees your traffic', cta: 'cta: Connect', tiles: 'Protocol=Auto | Mode=Proxy | RU sites=Direct',
    }],
    ['off, the program\'s fastest server', snap({ best: NL.id, settings: { mode: 'tun' } }), { tiles: 'Protocol=gRPC | Mode=TUN | RU sites=Direct' }],
    ['off, no choice from the program: the quickest answer', (() => { const s = snap(); delete s.best; return s; })(), { tiles: 'Protocol=REALITY | Mode=Proxy | RU sites=Direct' }],
    ['connecting, proxy taken already', snap({ conn: { status: 'connecting', server_id: LTE.id, proxy_taken: '127.0.0.1:8888' } }), {
      state: 'connecting', text: 'Connecting…', heading: 'LTE bypass', meta: 'Finland #12 · XHTTP · checking the connection', warn: null,
      cta: 'cta secondary: Cancel', tiles: 'Server=Finland #12 | Protocol=XHTTP | Ping=—',
    }],
    ['connecting to a tested server', snap({ conn: { status: 'connecting', server_id: DE.id } }), { heading: 'Germany', tiles: 'Server=Germany #3 | Protocol=REALITY | Ping=84 ms' }],
    ['on, exit without a city', snap({ conn: { status: 'on', server_id: DE.id, since: 0, exit: { ip: '198.51.100.4', city: '' } } }), {
      state: 'on', text: 'Protected', heading: 'Germany', meta: 'IP 198.51.100.4 · REALITY', cta: 'cta secondary: Disconnect',
    }],
    ['on, exit with a city', snap({ conn: { status: 'on', server_id: DE.id, exit: { ip: '198.51.100.4', city: 'Frankfurt am Main' } } }), {
      meta: 'IP 198.51.100.4 · REALITY · Frankfurt am Main',
    }],
    ['on, exit not known yet', snap({ conn: { status: 'on', server_id: NL.id } }), { heading: 'Netherlands', meta: 'Detecting your new IP… · gRPC' }],
    ['on, proxy taken in proxy mode', snap({ conn: { status: 'on', server_id: DE.id, proxy_taken: '127.0.0.1:8888' } }), {
      warn: 'amber: Another program, such as another VPN, took over the system proxy. Browsers bypass Ombrel. [Take back]',
    }],
    ['on, proxy taken in TUN mode', snap({ conn: { status: 'on', server_id: DE.id, proxy_taken: '127.0.0.1:8888' }, settings: { mode: 'tun' } }), {
      warn: 'amber: The Windows system proxy points to another program (127.0.0.1:8888). Browsers and some apps go through it instead of Ombrel. [Turn proxy off]',
    }],
    ['on with a server that is not in the list', snap({ conn: { status: 'on', server_id: 'gone' }, settings: { last_server: 'gone' } }), {
      state: 'on', heading: 'Russia', meta: 'IP 203.0.113.7 · your provider sees your traffic', cta: 'cta secondary: Disconnect',
      tiles: 'Protocol=Auto | Mode=Proxy | RU sites=Direct',
    }],
  ];
  for (const [label, state, want] of cases) {
    const p = await open(state);
    const got = panel(p);
    for (const [key, value] of Object.entries(want)) assert.equal(got[key], value, `${label}: ${key}`);
    p.close();
  }
});

test('the panel draws the next snapshot in place, in the language of the snapshot', async () => {
  const p = await open(snap({ conn: { status: 'on', server_id: DE.id, proxy_taken: 'x' } }));
  await p.emit('state', snap({ conn: { status: 'off' }, settings: { lang: 'ru', last_server: DE.id } }));
  const got = panel(p);
  assert.equal(got.state, 'off');
  assert.equal(got.text, 'Не защищено');
  assert.equal(got.heading, 'Россия');
  assert.equal(got.warn, null);
  assert.equal(got.cta, 'cta: Подключиться: Германия');
  assert.equal(got.tiles, 'Протокол=REALITY | Режим=Прокси | РФ-сайты=Напрямую');
  p.close();
});

test('texts from the address service, the foreign proxy and the provider stay text; a flag needs a two-letter code', async () => {
  const evil = '"><img src=x onerror="alert(1)">';
  const cases = [
    [{ home: { ...HOME, country_code: evil, ip: '<b>1.2.3.4</b>' } }, { heading: evil, meta: 'IP <b>1.2.3.4</b> · your provider sees your traffic', flag: null }],
    [{ home: { ...HOME, country_code: '../x' } }, { heading: '../x', flag: null }],
    [{ home: { ...HOME, country_code: 'RUS' } }, { flag: null }],
    [{ home: { ...HOME, country_code: 'de' } }, { heading: 'Germany', flag: 'flags/de.svg' }],
    [{ home: { ...HOME, country_code: 'UN' } }, { heading: 'Other', flag: null }],
    [{ conn: { status: 'on', server_id: DE.id, exit: { ip: '<i>9.9.9.9</i>', city: '<img src=y>' } } }, { meta: 'IP <i>9.9.9.9</i> · REALITY · <img src=y>' }],
    [{ conn: { status: 'on', server_id: DE.id, proxy_taken: '<b>p</b> $& {p}' }, settings: { mode: 'tun' } }, {
      warnText: 'The Windows system proxy points to another program (<b>p</b> $& {p}). Browsers and some apps go through it instead of Ombrel.',
    }],
  ];
  for (const [parts, want] of cases) {
    const p = await open(snap(parts));
    const label = JSON.stringify(parts);
    assert.equal(p.document.querySelectorAll('#status b, #status i, #status img:not(.flag img), #tiles *:not(.tile):not(.tl):not(.tv)').length, 0, label);
    if ('heading' in want) assert.equal(p.text('#stCountry'), want.heading, label);
    if ('meta' in want) assert.equal(p.text('#stMeta'), want.meta, label);
    if ('flag' in want) assert.equal(p.$('#stFlag img')?.getAttribute('src') ?? null, want.flag, label);
    if ('warnText' in want) assert.equal(p.text('#stWarnText'), want.warnText, label);
    p.close();
  }
  // A protocol label from the provider, in the meta line and in the tiles.
  const odd = { ...DE, protocol: '<script>x</script>' };
  const p = await open(snap({ sub: { ...snap().sub, servers: [odd] }, conn: { status: 'connecting', server_id: odd.id } }));
  assert.equal(p.document.querySelectorAll('#status script').length, 0);
  assert.equal(p.text('#stMeta'), 'Germany #3 · <script>x</script> · checking the connection');
  assert.equal(panel(p).tiles, 'Server=Germany #3 | Protocol=<script>x</script> | Ping=84 ms');
  p.close();
});

test('the time runs from the start of the connection while the window is visible; speeds follow the readings', async () => {
  const p = loadPage({ replies: { get_state: snapshot() } });
  await p.start();
  await p.emit('state', snap({ conn: { status: 'on', server_id: DE.id, since: p.now() - 3723000 } }));
  assert.equal(panel(p).tiles, 'Time=01:02:03 | Download=↓ 0 B/s | Upload=↑ 0 B/s');
  await p.advance(1000);
  assert.equal(panel(p).tiles, 'Time=01:02:04 | Download=↓ 0 B/s | Upload=↑ 0 B/s');
  await p.emit('stats', { up: 1536, down: 2048, up_total: 1, down_total: 2 });
  assert.equal(panel(p).tiles, 'Time=01:02:04 | Download=↓ 2.0 KB/s | Upload=↑ 1.5 KB/s');

  await p.emit('app-visibility', false);
  await p.advance(5000);
  assert.match(panel(p).tiles, /^Time=01:02:04 /, 'a hidden window stops the clock');
  await p.emit('app-visibility', true);
  await p.advance(1000);
  assert.match(panel(p).tiles, /^Time=01:02:10 /);

  // Without a start time the clock stands at zero.
  await p.emit('state', snap({ conn: { status: 'on', server_id: DE.id, since: null } }));
  await p.advance(3000);
  assert.match(panel(p).tiles, /^Time=00:00:00 /);
  p.close();
});

test('the main button acts on the status at the moment of the click', async () => {
  const cases = [
    ['on', DE.id, ['disconnect', null]],
    ['connecting', DE.id, ['disconnect', null]],
    ['error', null, ['connect', { serverId: null, group: null }]],
    ['off', null, ['connect', { serverId: null, group: null }]],
  ];
  for (const [status, server_id, [command, args]] of cases) {
    const p = await open(snap(), { connect: () => { throw 'server_unreachable'; }, disconnect: () => { throw 'x'; } });
    await p.emit('state', snap({ conn: { status, server_id, error: status === 'error' ? 'core_crashed' : null } }));
    const toastBefore = p.toast();
    p.click('#cta');
    await p.advance(0);
    const sent = p.log.filter((e) => e[0] === 'invoke' && (e[1] === 'connect' || e[1] === 'disconnect'));
    assert.deepEqual(sent, [['invoke', command, args ?? undefined]], status);
    assert.deepEqual(p.toast(), toastBefore, `${status}: a failure shows nothing at the button`);
    assert.equal(p.$('#cta').disabled, false);
    p.close();
  }
});

test('the warning link removes a block, turns a foreign proxy off or takes the proxy back', async () => {
  const cases = [
    // [label, snapshot, reply of the command (a thrown text rejects), command, toast]
    ['blocked', snap({ conn: { status: 'error', error: 'killswitch_active', blocked: true }, settings: { mode: 'tun' } }), null, 'disconnect', null],
    ['blocked, refused', snap({ conn: { status: 'error', blocked: true } }), 'not_connected', 'disconnect', ['not_connected', true]],
    ['tun', snap({ conn: { status: 'on', server_id: DE.id, proxy_taken: 'p' }, settings: { mode: 'tun' } }), null, 'reclaim_proxy',
      ['Proxy turned off. Restart apps that read it only at startup, such as Telegram', false]],
    ['tun, refused', snap({ conn: { status: 'on', server_id: DE.id, proxy_taken: 'p' }, settings: { mode: 'tun' } }), 'proxy:access denied', 'reclaim_proxy',
      ['Couldn’t turn on the Windows system proxy.', true]],
    ['proxy', snap({ conn: { status: 'on', server_id: DE.id, proxy_taken: 'p' } }), null, 'reclaim_proxy', null],
    ['proxy, refused', snap({ conn: { status: 'on', server_id: DE.id, proxy_taken: 'p' } }), 'not_connected', 'reclaim_proxy', ['not_connected', true]],
  ];
  for (const [label, state, error, command, toast] of cases) {
    const fail = () => { if (error) throw error; return null; };
    const p = await open(state, { disconnect: fail, reclaim_proxy: fail });
    p.click('#reclaim');
    await p.advance(0);
    assert.deepEqual(p.log.filter((e) => e[0] === 'invoke' && e[1] !== 'get_state').map((e) => e[1]), [command], label);
    assert.equal(p.toast().shown, toast !== null, label);
    if (toast) assert.deepEqual([p.toast().text, p.toast().err], toast, label);
    p.close();
  }
});

test('map footer chips follow the mode and the kill switch and open the settings', async () => {
  const cases = [
    [{ settings: { mode: 'proxy', kill_switch: true } }, ['ok Russian sites go direct', 'ok System proxy']],
    [{ settings: { mode: 'tun', kill_switch: false } }, ['ok Russian sites go direct', 'ok All traffic (TUN)']],
    [{ settings: { mode: 'tun', kill_switch: true } }, ['ok Russian sites go direct', 'ok All traffic (TUN)', 'ok Kill switch']],
    [{ settings: { mode: 'tun', kill_switch: true }, conn: { status: 'error', blocked: true } }, ['ok Russian sites go direct', 'ok All traffic (TUN)', 'bad Kill switch']],
  ];
  for (const [parts, want] of cases) {
    const p = await open(snap(parts));
    const chips = [...p.document.querySelectorAll('#mapFoot .fchip')];
    assert.deepEqual(chips.map((c) => `${c.querySelector('.led').classList[1]} ${c.textContent}`), want, JSON.stringify(parts));
    assert.equal(chips[0].matches('.static:not(button):not([data-open-settings])'), true);
    for (const chip of chips.slice(1)) assert.equal(chip.matches('button[data-open-settings]'), true);
    p.close();
  }
  const p = await open(snap());
  p.click(p.$('#mapFoot button .cap'));
  assert.ok(p.$('#dSettings').classList.contains('open'));
  p.close();
});

test('the days pill counts whole days left, warns from 5 down and opens the account', async () => {
  const DAY = 86400;
  const p = await open(snap());
  const at = (parts) => p.emit('state', snap({ sub: { ...snap().sub, info: { ...snap().sub.info, ...parts } } }));
  const now = p.now() / 1000;
  const cases = [
    [{ expire: null }, null],
    [{ expire: 0 }, null],
    [{ expire: now + 5 * DAY + 7200 }, '5 d warn'],
    [{ expire: now + 6 * DAY + 7200 }, '6 d'],
    [{ expire: now + 3600 }, '0 d warn'],
    [{ expire: now - 10 * DAY }, '0 d warn'],
  ];
  for (const [parts, want] of cases) {
    await at(parts);
    const pill = p.$('#daysPill');
    assert.equal(pill.hidden ? null : `${pill.textContent}${pill.classList.contains('warn') ? ' warn' : ''}`, want, JSON.stringify(parts));
  }
  p.click('#daysPill');
  assert.ok(p.$('#dAccount').classList.contains('open'));
  p.close();
});
