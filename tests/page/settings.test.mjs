// The settings drawer: the mode and the service box with its installation, the switches, the
// kill-switch row, updates with their progress, the log copy, the ports and version lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, snapshot } from './page_scope.mjs';

const SERVER = { id: 'aaaaaaaaaaaa', name: 'A', remark: '', country: 'DE', exit_country: null, lte: false, protocol: 'REALITY' };
const MISSING = { installed: false };
const OUTDATED = { installed: true, outdated: true, version: '0.2.9' };
const CURRENT = { installed: true, outdated: false, version: '0.2.11' };

function snap({ settings = {}, ...top } = {}) {
  const base = snapshot();
  return {
    ...base,
    sub: { info: { title: 'Plan', expire: null }, servers: [SERVER], url_masked: 'u' },
    ...top,
    settings: {
      ...base.settings, kill_switch: true, auto_failover: false, auto_connect: true, autostart: false, close_to_tray: true,
      notifications: false, discord_rpc: true, route_proxy: [], route_direct: [], socks_port: 10808, http_port: 10809, ...settings,
    },
  };
}

/** A command reply that waits until the test settles it. */
function later() {
  let settle;
  const promise = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  return { reply: () => promise, ...settle };
}

async function open(state, replies = {}) {
  const p = loadPage({ replies: { get_state: state, ...replies } });
  await p.start();
  p.click('#openSettings');
  return p;
}

const sent = (p, name) => p.calls('invoke', name).map((e) => e[2]);
const pressed = (p) => [...p.document.querySelectorAll('#modeOpts [aria-pressed="true"]')].map((b) => b.dataset.mode);
const box = (p) => (p.$('#svcBox').hidden ? null : {
  title: p.text('#svcTitle'), install: `${p.text('#svcInstall')}${p.$('#svcInstall').disabled ? ' (disabled)' : ''}`, later: !p.$('#svcLater').hidden,
});

test('choosing TUN without a usable service asks first; the other choices send the mode', async () => {
  // Proxy mode without the service: the question stands, nothing is sent.
  for (const service of [MISSING, null]) {
    const p = await open(snap({ service }), { set_settings: ({ patch }) => snap({ service, settings: patch }) });
    p.click('[data-mode="tun"] .oh');
    assert.deepEqual(sent(p, 'set_settings'), []);
    assert.deepEqual(pressed(p), ['proxy']);
    assert.deepEqual(box(p), { title: 'Ombrel service needed', install: 'Install service', later: true });
    p.click('#svcLater');
    assert.equal(box(p), null, '"Not now" hides the box at once');

    p.click('[data-mode="tun"]');
    p.click('[data-mode="proxy"]');
    await p.advance(0);
    assert.deepEqual(sent(p, 'set_settings'), [{ patch: { mode: 'proxy' } }]);
    assert.equal(box(p), null, 'a sent choice clears the question');
    p.close();
  }

  // With a current service TUN goes at once, and the pressed option sends its mode again.
  const p = await open(snap({ service: CURRENT }), { set_settings: ({ patch }) => snap({ service: CURRENT, settings: patch }) });
  p.click('[data-mode="tun"]');
  await p.advance(0);
  assert.deepEqual(pressed(p), ['tun']);
  p.click('[data-mode="tun"]');
  p.click('#modeOpts');
  await p.advance(0);
  assert.deepEqual(sent(p, 'set_settings'), [{ patch: { mode: 'tun' } }, { patch: { mode: 'tun' } }]);
  p.close();
});

test('in TUN mode an outdated or missing service keeps its box, without "Not now", at every opening', async () => {
  const cases = [
    [OUTDATED, { title: 'Update the Ombrel service', install: 'Update service', later: false }],
    [MISSING, { title: 'Ombrel service needed', install: 'Install service', later: false }],
    [CURRENT, null],
  ];
  for (const [service, want] of cases) {
    const p = await open(snap({ service, settings: { mode: 'tun' } }));
    assert.deepEqual(box(p), want, JSON.stringify(service));
    p.click('#dSettings [data-close]');
    await p.emit('state', snap({ service, settings: { mode: 'tun' } }));
    p.click('#openSettings');
    assert.deepEqual(box(p), want, JSON.stringify(service));
    assert.equal(p.text('#svcText'), want === null ? '' : p.get('I18N').en[service.installed ? 'svc.update.text' : 'svc.text']);
    p.close();
  }
});

test('installing the service: busy while it runs, then TUN mode and the toast, which claims TUN only once it is on', async () => {
  const cases = [
    // [label, stored mode, service, reply of set_settings (a thrown text rejects), patches sent, toast]
    ['from proxy mode', 'proxy', MISSING, null, [{ patch: { mode: 'tun' } }], ['Service installed, TUN mode is on', false]],
    ['outdated, in TUN mode', 'tun', OUTDATED, null, [], ['Service installed, TUN mode is on', false]],
    // A refusal is told in the page's own words, never in the code it came as.
    ['mode change refused', 'proxy', MISSING, 'tun:service_busy:timeout', [{ patch: { mode: 'tun' } }], ['The Ombrel service isn’t responding. Try again.', true]],
  ];
  for (const [label, mode, service, refusal, patches, toast] of cases) {
    const install = later();
    const p = await open(snap({ service, settings: { mode } }), {
      install_service: install.reply,
      set_settings: ({ patch }) => { if (refusal) throw refusal; return snap({ service: CURRENT, settings: patch }); },
    });
    if (mode === 'proxy') p.click('[data-mode="tun"]');
    p.click('#svcInstall');
    assert.deepEqual(box(p), { title: box(p).title, install: 'Installing… (disabled)', later: false }, label);
    p.click('#svcInstall');
    assert.equal(sent(p, 'install_service').length, 1, `${label}: one installation at a time`);

    install.resolve(snap({ service: CURRENT, settings: { mode } }));
    await p.advance(0);
    assert.deepEqual(sent(p, 'set_settings'), patches, label);
    assert.deepEqual([p.toast().text, p.toast().err], toast, label);
    assert.equal(p.get('svcUi').busy, false, label);
    assert.equal(p.get('svcUi').ask, false, label);
    assert.equal(box(p), null, label);
    p.close();
  }
});

test('a refused installation shows its text and leaves the box as it stood, the mode unchanged', async () => {
  const cases = [
    ['service_install_cancelled', 'Installation cancelled: Windows didn’t get administrator permission.'],
    ['service_install:exit 5', 'Couldn’t install the Ombrel service.'],
    ['service_busy:pipe', 'The Ombrel service isn’t responding. Try again.'],
    ['worker panicked', 'worker panicked'],
  ];
  for (const [code, text] of cases) {
    const p = await open(snap({ service: MISSING }), { install_service: () => { throw code; } });
    p.click('[data-mode="tun"]');
    p.click('#svcInstall');
    await p.advance(0);
    assert.deepEqual([p.toast().text, p.toast().err], [text, true], code);
    assert.deepEqual(box(p), { title: 'Ombrel service needed', install: 'Install service', later: true }, code);
    assert.deepEqual(sent(p, 'set_settings'), [], code);
    assert.deepEqual(pressed(p), ['proxy'], code);
    p.close();
  }
});

test('switches show the stored values and send their key; the kill switch works only in TUN mode', async () => {
  const p = await open(snap(), { set_settings: () => { throw 'invalid type: null, expected a boolean'; } });
  const switches = Object.fromEntries([...p.document.querySelectorAll('[data-set]')].map((el) => [el.dataset.set, el]));
  assert.deepEqual(Object.keys(switches).sort(), ['auto_connect', 'auto_failover', 'autostart', 'close_to_tray', 'discord_rpc', 'kill_switch', 'notifications']);
  const stored = p.get('ST').settings;
  for (const [key, el] of Object.entries(switches)) assert.equal(el.checked, stored[key], key);

  // Proxy mode: dimmed, fixed, still showing the stored value.
  assert.ok(p.$('#killRow').classList.contains('disabled'));
  assert.equal(switches.kill_switch.disabled, true);
  assert.equal(p.text('#killHint'), 'Works in All traffic (TUN) mode');

  for (const [key, el] of Object.entries(switches)) {
    if (key === 'kill_switch') continue;
    el.checked = !el.checked;
    el.dispatchEvent(new p.window.Event('change', { bubbles: true }));
  }
  await p.advance(0);
  assert.deepEqual(sent(p, 'set_settings'), [
    { patch: { auto_failover: true } }, { patch: { auto_connect: false } }, { patch: { autostart: true } },
    { patch: { close_to_tray: false } }, { patch: { notifications: true } }, { patch: { discord_rpc: false } },
  ]);
  assert.deepEqual(p.toast(), { shown: true, err: true, icon: '#i-alert', text: 'invalid type: null, expected a boolean' });
  for (const [key, el] of Object.entries(switches)) assert.equal(el.checked, stored[key], `a refused ${key} shows the stored value again`);
  await p.emit('state', snap({ settings: { mode: 'tun', kill_switch: false } }));
  assert.equal(switches.kill_switch.checked, false);
  assert.equal(switches.kill_switch.disabled, false);
  assert.ok(!p.$('#killRow').classList.contains('disabled'));
  assert.equal(p.text('#killHint'), 'If the VPN drops, the internet stays closed until Ombrel connects again');
  // The service could not arm the block: the kill switch shows off again, as it is.
  switches.kill_switch.checked = true;
  switches.kill_switch.dispatchEvent(new p.window.Event('change', { bubbles: true }));
  await p.advance(0);
  assert.deepEqual(sent(p, 'set_settings').at(-1), { patch: { kill_switch: true } });
  assert.equal(switches.kill_switch.checked, false);

  p.click('#langSeg [data-lang="ru"]');
  await p.advance(0);
  assert.deepEqual(sent(p, 'set_settings').at(-1), { patch: { lang: 'ru' } });
  p.close();
});

test('ports and version lines follow the snapshot', async () => {
  const p = await open(snap({ settings: { socks_port: 2080, http_port: 2081 } }));
  assert.equal(p.text('#diagPorts'), 'Local proxy: SOCKS5 127.0.0.1:2080 · HTTP 127.0.0.1:2081');
  assert.equal(p.text('#verText'), 'Ombrel for Windows 0.2.11');
  assert.equal(p.text('#updVer'), 'Version 0.2.11');
  p.close();
});

test('checking for updates: latest, checking, failed; an offered update shows in the row and the title bar', async () => {
  const check = later();
  const p = await open(snap(), { check_for_updates: check.reply });
  const row = () => `${p.text('#updStatus')} [${p.text('#updBtn')}${p.$('#updBtn').disabled ? ', disabled' : ''}]`;
  assert.equal(row(), 'You have the latest version [Check]');
  assert.equal(p.$('#updPill').hidden, true);

  p.click('#updBtn');
  assert.equal(row(), 'Checking… [Check, disabled]');
  check.reject('network: timed out');
  await p.advance(0);
  assert.equal(row(), 'Couldn’t check. Try again later [Check]');

  await p.emit('state', snap({ update: { version: '0.3.0', notes: null } }));
  assert.equal(row(), 'Version 0.3.0 is available [Update]');
  assert.equal(p.$('#updPill').hidden, false);
  assert.equal(p.text('#updPill'), 'Update to 0.3.0');
  assert.equal(p.$('#updPill').disabled, false);
  p.close();

  const ok = await open(snap(), { check_for_updates: null });
  ok.click('#updBtn');
  await ok.advance(0);
  assert.equal(ok.text('#updStatus'), 'You have the latest version');
  assert.equal(ok.get('upd').phase, 'latest');
  ok.close();
});

test('installing an update: progress from the events, busy controls, and one text for any failure', async () => {
  const p = await open(snap({ update: { version: '0.3.0', notes: null } }), { install_update: () => { throw 'Download request failed with status: 404 Not Found'; } });
  const controls = () => [p.text('#updPill'), p.$('#updPill').disabled, p.text('#updBtn'), p.$('#updBtn').disabled];

  p.click('#updBtn');
  await p.advance(0);
  assert.deepEqual([p.toast().text, p.toast().err], ['Couldn’t install the update. Try again later', true]);
  assert.deepEqual(controls(), ['Update to 0.3.0', false, 'Update', false]);

  p.set('upd.progress', { got: 5, total: 10 });
  p.click('#updPill');
  assert.equal(p.get('upd').progress, null, 'each installation starts without progress');
  assert.deepEqual(sent(p, 'install_update').length, 2);

  await p.emit('state', snap({ update: { version: '0.3.0', notes: null }, updating: true }));
  assert.deepEqual(controls(), ['Installing…', true, 'Installing…', true]);
  const steps = [
    [{ got: 512, total: 1024 }, 'Downloading 50%'],
    [{ got: 1023, total: 3000 }, 'Downloading 34%'],
    [{ got: 5000, total: 1024 }, 'Downloading 100%'],
    [{ got: 5000, total: null }, 'Installing…'],
    [{ got: 5000, total: 0 }, 'Installing…'],
  ];
  for (const [payload, label] of steps) {
    await p.emit('update_progress', payload);
    assert.deepEqual(controls(), [label, true, label, true], JSON.stringify(payload));
  }
  // A failure keeps the controls busy until the program publishes that it stopped.
  await p.emit('state', snap({ update: { version: '0.3.0', notes: null }, updating: false }));
  assert.deepEqual(controls(), ['Update to 0.3.0', false, 'Update', false]);
  p.close();
});

test('copying the log joins the lines, takes "(empty)" for nothing, and ignores a refused clipboard', async () => {
  const cases = [
    [['first', '', '--- diagnostics ---'], 'first\n\n--- diagnostics ---'],
    [[], '(empty)'],
    [[''], '(empty)'],
  ];
  for (const [lines, text] of cases) {
    const p = await open(snap(), { get_logs: lines });
    p.click(p.$('#copyLog span'));
    await p.advance(0);
    assert.deepEqual(p.calls('clipboard').map((e) => e[1]), [text]);
    assert.equal(p.toast().text, 'Log copied');
    p.close();
  }

  const refused = await open(snap(), { get_logs: ['x'] });
  refused.window.ombrelHost.clipboard.writeText = () => Promise.reject(new Error('denied'));
  refused.click('#copyLog');
  await refused.advance(0);
  assert.equal(refused.toast().text, 'Log copied');
  refused.close();

  const failing = await open(snap(), { get_logs: () => { throw 'boom'; } });
  failing.click('#copyLog');
  await failing.advance(0);
  assert.equal(failing.toast().shown, false);
  assert.deepEqual(failing.calls('clipboard'), []);
  failing.close();
});
