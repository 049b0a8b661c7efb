// The account drawer: the card, the figures and the device in both languages, the link copy,
// the refresh, the two-click removal, and provider texts kept as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, snapshot } from './page_scope.mjs';

// End dates are shown in the computer's time zone; the expected dates are UTC ones.
process.env.TZ = 'UTC';

const SERVER = { id: 'aaaaaaaaaaaa', name: 'A', remark: '', country: 'DE', exit_country: null, lte: false, protocol: 'REALITY' };
const HOUR = 3600;
const NOW = Date.UTC(2025, 0, 15, 12, 0, 0) / 1000; // the clock of page_scope.mjs

function snap({ info = {}, device = {}, lang = 'en', ...top } = {}) {
  const base = snapshot();
  return {
    ...base,
    device: { ...base.device, ...device },
    sub: {
      info: {
        title: 'Ombrel Premium', upload: 1024 ** 3, download: 3 * 1024 ** 3, total: 0, expire: null, announce: null,
        support_url: null, web_page_url: null, update_interval_h: 12, updated_at: NOW - 90, ...info,
      },
      servers: [SERVER],
      url_masked: 'https://sub.example/api/AbCd••••••WxYz',
    },
    ...top,
    settings: { ...base.settings, lang },
  };
}

async function open(state, replies = {}) {
  const p = loadPage({ replies: { get_state: state, ...replies } });
  await p.start();
  p.click('#openAccount');
  return p;
}

function card(p) {
  const q = (sel) => p.$(`#accBody ${sel}`);
  const pill = q('.pill-ok');
  const boxes = [...p.document.querySelectorAll('#accBody .kv > div')].map((b) => [...b.children].map((c) => c.textContent).join(' / '));
  return {
    title: q('.subtop .cap').textContent,
    badge: `${pill.textContent}${pill.classList.contains('bad') ? ' (red)' : ''}`,
    days: q('.bigdays') ? `${q('.bigdays b').textContent} ${q('.bigdays span').textContent}` : null,
    meta: q('.submeta').textContent,
    traffic: boxes[0],
    update: boxes[1],
    link: q('.field-ro .mono').textContent,
    device: [...q('.devrow .t').children].map((c) => c.textContent).join(' / '),
  };
}

test('the card, figures and device follow the subscription and the device, in both languages', async () => {
  const cases = [
    ['no end', {}, {
      title: 'Ombrel Premium', badge: 'Active', days: null, meta: 'No expiry date',
      traffic: 'Traffic / 4.0 GB / unlimited', update: 'Updated / 1 min ago / Every 12 h',
      link: 'https://sub.example/api/AbCd••••••WxYz',
      device: 'PC · Windows 11 (22631) / Your devices and limit are in your account on the site / ID 0123abcd',
    }],
    ['36 hours left', { info: { expire: NOW + 36 * HOUR, total: 100 * 1024 ** 3, update_interval_h: 1, updated_at: NOW - 2 * HOUR } }, {
      badge: 'Active', days: '1 day left', meta: 'Valid until 17 January 2025', traffic: 'Traffic / 4.0 GB / of 100 GB', update: 'Updated / 2 h ago / Every hour',
    }],
    ['10 hours left', { info: { expire: NOW + 10 * HOUR } }, { badge: 'Expired (red)', days: '0 days left', meta: 'Valid until 15 January 2025' }],
    ['ended', { info: { expire: NOW - 40 * 24 * HOUR } }, { badge: 'Expired (red)', days: '0 days left', meta: 'Valid until 6 December 2024' }],
    ['untitled, counters missing, Windows 10', { info: { title: '', upload: undefined, download: 5, updated_at: NOW }, device: { os: '10.0.19045' } }, {
      title: 'Ombrel VPN', traffic: 'Traffic / 5 B / unlimited', update: 'Updated / just now / Every 12 h',
      device: 'PC · Windows 10 (19045) / Your devices and limit are in your account on the site / ID 0123abcd',
    }],
    ['a version without a build', { device: { os: '10.0' } }, { device: 'PC · Windows 10 (10.0) / Your devices and limit are in your account on the site / ID 0123abcd' }],
    ['Russian, 21 days', { lang: 'ru', info: { expire: NOW + 21 * 24 * HOUR + HOUR, total: 50 * 1024 ** 3 } }, {
      badge: 'Активна', days: '21 день осталось', meta: 'Действует до 5 февраля 2025 г.', traffic: 'Трафик / 4,0 ГБ / из 50,0 ГБ', update: 'Обновлена / 1 мин назад / Каждые 12 ч',
    }],
    ['Russian, 2 days', { lang: 'ru', info: { expire: NOW + 2 * 24 * HOUR + HOUR } }, { days: '2 дня осталось' }],
    ['Russian, 5 days', { lang: 'ru', info: { expire: NOW + 5 * 24 * HOUR + HOUR } }, { days: '5 дней осталось' }],
  ];
  for (const [label, parts, want] of cases) {
    const p = await open(snap(parts));
    const got = card(p);
    for (const [key, value] of Object.entries(want)) assert.equal(got[key], value, `${label}: ${key}`);
    p.close();
  }
});

test('provider and device texts stay text in the drawer', async () => {
  const evil = '<img src=x onerror="alert(1)">';
  const p = await open({ ...snap({ info: { title: evil }, device: { name: `<b>${evil}</b>`, os: evil, hwid: '"><i>' } }), sub: { ...snap().sub, info: { ...snap().sub.info, title: evil }, url_masked: `https://x/${evil}` } });
  assert.equal(p.document.querySelectorAll('#accBody img, #accBody i, #accBody .t b b').length, 0);
  const got = card(p);
  assert.equal(got.title, evil);
  assert.equal(got.link, `https://x/${evil}`);
  assert.equal(got.device, `<b>${evil}</b> · Windows 10 (${evil}) / Your devices and limit are in your account on the site / ID "><i>`);
  p.close();
});

test('the drawer is built when it opens and at every render while open, never while closed', async () => {
  const p = await open(snap());
  await p.emit('state', snap({ info: { title: 'Renamed' } }));
  assert.equal(card(p).title, 'Renamed');
  p.click('#dAccount [data-close]');
  await p.emit('state', snap({ info: { title: 'While closed' } }));
  assert.equal(card(p).title, 'Renamed');
  p.click('#daysPill');
  assert.equal(card(p).title, 'While closed');
  p.close();
});

test('"Copy link" copies the full link, not the masked one; no link copies nothing', async () => {
  const full = 'https://sub.example/api/AbCdEfGhWxYz';
  const cases = [
    [full, [full], 'Copied'],
    [null, [], null],
    [() => { throw 'boom'; }, [], null],
  ];
  for (const [reply, copied, toast] of cases) {
    const p = await open(snap(), { get_sub_url: reply });
    p.click(p.$('#copyLink svg'));
    await p.advance(0);
    assert.deepEqual(p.calls('clipboard').map((e) => e[1]), copied);
    assert.equal(p.toast().shown ? p.toast().text : null, toast);
    p.close();
  }
  const refused = await open(snap(), { get_sub_url: full });
  refused.window.ombrelHost.clipboard.writeText = () => Promise.reject(new Error('denied'));
  refused.click('#copyLink');
  await refused.advance(0);
  assert.equal(refused.toast().text, 'Copied');
  refused.close();
});

test('refreshing turns the button while it runs; success rebuilds the drawer, failure shows the error\'s text', async () => {
  let answer;
  const p = await open(snap(), { refresh_subscription: () => new Promise((resolve, reject) => { answer = { resolve, reject }; }) });
  const btn = p.$('#refreshSub');
  p.click(btn);
  assert.ok(btn.classList.contains('spinning'));
  assert.equal(btn.disabled, true);
  answer.reject('network:connection refused');
  await p.advance(0);
  assert.deepEqual([p.toast().text, p.toast().err], ['Couldn’t reach the subscription server. Check your internet connection and try again.', true]);
  assert.ok(!btn.classList.contains('spinning'));
  assert.equal(btn.disabled, false);
  assert.equal(card(p).title, 'Ombrel Premium');

  p.click(btn);
  answer.resolve(snap({ info: { title: 'Fresh' } }));
  await p.advance(0);
  assert.equal(p.get('ST').sub.info.title, 'Fresh');
  assert.equal(card(p).title, 'Fresh');
  const rebuilt = p.$('#refreshSub');
  assert.notEqual(rebuilt, btn);
  assert.equal(rebuilt.disabled || rebuilt.classList.contains('spinning'), false);
  assert.deepEqual([p.toast().text, p.toast().err], ['Subscription updated', false]);
  p.close();
});

test('a refresh\'s reply never replaces a snapshot that a "state" event brought while it ran', async () => {
  let answer;
  const p = await open(snap(), { refresh_subscription: () => new Promise((resolve) => { answer = resolve; }) });
  p.click('#refreshSub');
  const published = snap({ info: { title: 'Fresh' }, pinging: true, pings: { aaaaaaaaaaaa: 42 } });
  await p.emit('state', published);
  answer(snap({ info: { title: 'Fresh' } }));
  await p.advance(0);
  assert.equal(p.get('ST').pinging, true);
  assert.equal(p.get('ST').pings.aaaaaaaaaaaa, 42);
  assert.equal(card(p).title, 'Fresh');
  assert.deepEqual([p.toast().text, p.toast().err], ['Subscription updated', false]);
  p.close();
});

test('removal takes two clicks within 3 s; a render disarms the button; removing returns to onboarding', async () => {
  const removed = snapshot();
  const p = await open(snap(), { remove_subscription: removed });
  const label = () => p.text('#logout');
  p.click('#logout');
  assert.equal(label(), 'Click again to remove');
  await p.advance(2999);
  assert.equal(label(), 'Click again to remove');
  await p.advance(1);
  assert.equal(label(), 'Remove subscription');
  assert.deepEqual(p.calls('invoke', 'remove_subscription'), []);

  p.click('#logout');
  await p.emit('state', snap());
  assert.equal(label(), 'Remove subscription', 'a new build starts at rest');
  p.click('#logout');
  assert.deepEqual(p.calls('invoke', 'remove_subscription'), [], 'the first click after a render arms afresh');

  await p.advance(2000);
  p.click('#logout');
  await p.advance(0);
  assert.equal(p.calls('invoke', 'remove_subscription').length, 1);
  assert.equal(p.get('ui').screen, 'login');
  assert.equal(p.$('#dAccount').classList.contains('open'), false);
  await p.advance(5000);
  p.close();

  // A refused removal shows nothing and leaves the button armed.
  const q = await open(snap(), { remove_subscription: () => { throw 'x'; } });
  q.click('#logout');
  q.click('#logout');
  await q.advance(5000);
  assert.equal(q.text('#logout'), 'Click again to remove');
  assert.equal(q.toast().shown, false);
  assert.equal(q.get('ui').screen, 'main');
  q.close();
});
