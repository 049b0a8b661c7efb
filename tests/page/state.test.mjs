// The page's start-up, its events, the screens, the toasts and the document's handlers,
// driven through a recording host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, snapshot, withSub } from './page_scope.mjs';

const DE3 = { id: 'aaaaaaaaaaaa', name: 'Frankfurt #3', remark: 'x', country: 'DE', exit_country: null, lte: false, protocol: 'REALITY' };
const LTE = { id: 'bbbbbbbbbbbb', name: 'LTE # 12 ', remark: 'y', country: 'RU', exit_country: 'FI', lte: true, protocol: 'gRPC' };

test('start-up listens to every event before asking for the first snapshot, then renders once', async () => {
  const p = loadPage({ replies: { get_state: snapshot() } });
  await p.start();
  const order = p.log.filter((e) => e[0] === 'listen' || e[0] === 'invoke').map((e) => e[1]);
  assert.deepEqual(order, ['state', 'app-visibility', 'update_progress', 'stats', 'ping', 'get_state']);
  assert.equal(p.calls('window', 'isVisible').length, 1);
  assert.equal(p.get('ui').screen, 'login');
  assert.equal(p.$('#onb').hidden, false);
  assert.equal(p.$('#main').hidden, true);
  assert.ok(p.$('#tbApp').classList.contains('off'));
  p.close();
});

test('a first start stores the browser\'s language before the first render', async () => {
  for (const [language, want] of [['ru-RU', 'ru'], ['RU', 'ru'], ['de-DE', 'en'], ['en-GB', 'en']]) {
    const p = loadPage({
      language,
      replies: {
        get_state: snapshot({ settings: { lang: '' } }),
        set_settings: ({ patch }) => snapshot({ settings: { lang: patch.lang } }),
      },
    });
    await p.start();
    assert.deepEqual(p.calls('invoke', 'set_settings').map((e) => e[2]), [{ patch: { lang: want } }], language);
    assert.equal(p.document.documentElement.lang, want);
    assert.equal(p.$('[data-i18n="onb.title"]').textContent, p.get('I18N')[want]['onb.title']);
    p.close();
  }
  // A stored language is not asked for again.
  const p = loadPage({ language: 'ru-RU', replies: { get_state: snapshot({ settings: { lang: 'en' } }) } });
  await p.start();
  assert.equal(p.calls('invoke', 'set_settings').length, 0);
  assert.equal(p.document.documentElement.lang, 'en');
  p.close();
});

test('a state event while the first snapshot is awaited renders at once; a failed start still renders later events', async () => {
  let answer;
  const p = loadPage({ replies: { get_state: () => new Promise((r) => { answer = r; }) } });
  const started = p.start();
  await p.emit('state', withSub([DE3]));
  assert.equal(p.get('ui').screen, 'main');
  answer(snapshot());
  await started;
  assert.equal(p.get('ui').screen, 'login');
  p.close();

  const failing = loadPage({ replies: { get_state: () => { throw 'boom'; } } });
  await failing.start();
  assert.equal(failing.get('ST'), null);
  assert.equal(failing.$('#onb').hidden, true, 'no first render');
  await failing.emit('state', snapshot());
  assert.equal(failing.$('#onb').hidden, false);
  failing.close();
});

test('a start-up whose calls failed is tried again, at once when the connection is back, registering each listener once', async () => {
  // The connection drops under the first get_state; the second is answered.
  let asked = 0;
  const p = loadPage({ replies: { get_state: () => (++asked === 1 ? Promise.reject('connection closed') : snapshot()) } });
  await p.start();
  assert.equal(p.$('#onb').hidden, true, 'nothing rendered yet');
  p.window.dispatchEvent(new p.window.Event('ombrel-connected'));
  await p.advance(0);
  assert.equal(asked, 2);
  assert.equal(p.$('#onb').hidden, false);
  assert.deepEqual(p.calls('listen').map((e) => e[1]), ['state', 'app-visibility', 'update_progress', 'stats', 'ping']);
  for (const event of ['state', 'ping']) assert.equal(p.listening(event), 1, event);
  p.close();

  // Without a new connection, after a pause; a listener that failed is not asked for again.
  let listens = 0;
  const q = loadPage({ replies: { get_state: snapshot() } });
  const listen = q.window.ombrelHost.listen;
  q.window.ombrelHost.listen = (event, handler) => {
    const registered = listen(event, handler);
    return event === 'stats' && ++listens === 1 ? Promise.reject('connection closed') : registered;
  };
  await q.start();
  assert.equal(q.calls('invoke', 'get_state').length, 0);
  await q.advance(499);
  assert.equal(q.calls('invoke', 'get_state').length, 0);
  await q.advance(1);
  assert.equal(q.calls('invoke', 'get_state').length, 1);
  assert.equal(q.$('#onb').hidden, false);
  assert.equal(q.calls('listen', 'stats').length, 1);
  q.close();
});

test('every new connection after start-up asks for the snapshot and renders it', async () => {
  let lang = 'en';
  const p = loadPage({ replies: { get_state: () => withSub([DE3], { settings: { lang, mode: 'proxy', favorites: [] } }) } });
  await p.start();
  assert.equal(p.document.documentElement.lang, 'en');
  lang = 'ru';
  p.window.dispatchEvent(new p.window.Event('ombrel-connected'));
  await p.advance(0);
  assert.equal(p.calls('invoke', 'get_state').length, 2);
  assert.equal(p.document.documentElement.lang, 'ru');
  // The listeners stay as they were: the host registers them again itself.
  assert.equal(p.calls('listen').length, 5);
  p.close();
});

test('status changes show their toasts, and only changes after the first render do', async () => {
  const conn = (status, server_id = null, error = null) => withSub([DE3, LTE], { conn: { ...snapshot().conn, status, server_id, error } });
  const cases = [
    // [from, to, toast text or null, error look, stats kept]
    [conn('connecting', DE3.id), conn('on', DE3.id), 'Connected: Germany #3', false, true],
    [conn('connecting', LTE.id), conn('on', LTE.id), 'Connected: Finland #12', false, true],
    [conn('connecting', 'gone'), conn('on', 'gone'), null, false, true],
    [conn('on', DE3.id), conn('off'), 'VPN disconnected', false, false],
    [conn('connecting', DE3.id), conn('off'), null, false, false],
    [conn('error', null, 'x'), conn('off'), null, false, false],
    [conn('off'), conn('connecting', DE3.id), null, false, false],
    [conn('connecting', DE3.id), conn('error', null, 'server_unreachable'), 'The server isn’t responding. Pick another server or protocol.', true, false],
    [conn('connecting', DE3.id), conn('error', null, 'not_connected'), 'not_connected', true, false],
  ];
  for (const [from, to, text, err, kept] of cases) {
    const p = loadPage({ replies: { get_state: from } });
    await p.start();
    assert.equal(p.toast().shown, false, 'the first snapshot never toasts');
    await p.emit('stats', { up: 1, down: 2 });
    await p.emit('state', to);
    const label = `${from.conn.status} → ${to.conn.status}`;
    assert.equal(p.toast().shown, text !== null, label);
    if (text !== null) {
      assert.equal(p.toast().text, text, label);
      assert.equal(p.toast().err, err, label);
      assert.equal(p.toast().icon, err ? '#i-alert' : '#i-check', label);
    }
    assert.equal(p.get('stats') !== null, kept, label);
    p.close();
  }
});

test('one toast at a time: a new message replaces the shown one and restarts its 3.2 s', async () => {
  const p = loadPage({ replies: { get_state: snapshot() } });
  await p.start();
  p.call('toast', 'first', true);
  await p.advance(2000);
  p.call('toast', '<b>second</b>');
  assert.deepEqual(p.toast(), { shown: true, err: false, icon: '#i-check', text: '<b>second</b>' });
  assert.equal(p.$('#toast b'), null, 'a message is text, never markup');
  await p.advance(3199);
  assert.equal(p.toast().shown, true);
  await p.advance(1);
  assert.equal(p.toast().shown, false);
  p.close();
});

test('screens follow the subscription: adding one shows the main screen, removing it returns to onboarding with the drawers closed', async () => {
  const p = loadPage({ replies: { get_state: snapshot() } });
  await p.start();
  await p.emit('state', withSub([DE3]));
  assert.equal(p.$('#main').hidden, false);
  assert.equal(p.$('#onb').hidden, true);
  assert.ok(!p.$('#tbApp').classList.contains('off'));
  p.click('#openAccount');
  assert.ok(p.$('#dAccount').classList.contains('open'));
  assert.ok(p.$('#scrim').classList.contains('show'));
  await p.emit('state', snapshot());
  assert.equal(p.$('#onb').hidden, false);
  assert.ok(p.$('#tbApp').classList.contains('off'));
  assert.ok(!p.$('#dAccount').classList.contains('open'));
  assert.ok(!p.$('#scrim').classList.contains('show'));
  p.close();
});

test('drawers: one open at a time, focus on its close button, closed by Escape anywhere, the scrim and the close button', async () => {
  const p = loadPage({ replies: { get_state: withSub([DE3]) } });
  await p.start();
  p.click('#openSettings');
  p.click('#daysPill');
  assert.ok(p.$('#dAccount').classList.contains('open'));
  assert.ok(!p.$('#dSettings').classList.contains('open'));
  await p.advance(50);
  assert.equal(p.document.activeElement, p.$('#dAccount [data-close]'));

  p.$('#q').focus();
  p.$('#q').dispatchEvent(new p.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal(p.document.querySelectorAll('.drawer.open').length, 0);
  assert.ok(!p.$('#scrim').classList.contains('show'));

  for (const closer of ['#scrim', '#dSettings [data-close]']) {
    p.click('#openSettings');
    p.click(closer);
    assert.equal(p.document.querySelectorAll('.drawer.open').length, 0, closer);
  }
  p.close();
});

test('the context menu opens only inside a text field', async () => {
  const p = loadPage({ replies: { get_state: snapshot() } });
  await p.start();
  const menu = (el) => {
    const ev = new p.window.MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    el.dispatchEvent(ev);
    return !ev.defaultPrevented;
  };
  assert.equal(menu(p.$('#subInput')), true);
  assert.equal(menu(p.$('#q')), true);
  assert.equal(menu(p.$('.hero')), false);
  assert.equal(menu(p.$('[data-i18n="onb.title"]')), false);
  const area = p.document.createElement('textarea');
  p.$('#main').append(area);
  assert.equal(menu(area), false);
  p.close();
});

test('links open in the system browser, support prefers the provider\'s address, and a language button asks for the patch', async () => {
  let langReply = 'en';
  const p = loadPage({
    replies: {
      get_state: withSub([DE3]),
      set_settings: () => snapshot({ sub: withSub([DE3]).sub, settings: { lang: langReply } }),
    },
  });
  await p.start();
  const plans = p.$('.nosub a');
  assert.equal(p.click(plans).defaultPrevented, true, 'the app window never navigates away');
  p.click(p.$('[data-open-bot] b'));
  const support = p.document.createElement('button');
  support.setAttribute('data-open-support', '');
  p.$('#accBody').append(support);
  p.click(support);
  p.get('ST').sub.info.support_url = 'https://help.example/';
  p.click(support);
  const opened = p.calls('openUrl').map((e) => e[1]);
  assert.deepEqual(opened, [p.get('SITE'), p.get('BOT'), p.get('SUPPORT'), 'https://help.example/']);

  const chip = p.document.createElement('button');
  chip.setAttribute('data-open-settings', '');
  p.$('#mapFoot').append(chip);
  p.click(chip);
  assert.ok(p.$('#dSettings').classList.contains('open'));

  // The page switches only when the reply carries the new language.
  p.click('#onbLang [data-lang="ru"]');
  await p.advance(0);
  assert.deepEqual(p.calls('invoke', 'set_settings').map((e) => e[2]), [{ patch: { lang: 'ru' } }]);
  assert.equal(p.document.documentElement.lang, 'en');
  langReply = 'ru';
  p.click('#onbLang [data-lang="ru"]');
  await p.advance(0);
  assert.equal(p.document.documentElement.lang, 'ru');
  p.close();
});

test('a failed settings patch shows its raw text as an error toast', async () => {
  const raw = 'invalid value: string "xx", expected "ru" or "en"';
  const p = loadPage({ replies: { get_state: snapshot(), set_settings: () => { throw raw; } } });
  await p.start();
  p.click('#onbLang [data-lang="en"]');
  await p.advance(0);
  assert.deepEqual(p.toast(), { shown: true, err: true, icon: '#i-alert', text: raw });
  p.close();
});

test('window buttons drive the window, the close button asks the program, and the bar carries the shell\'s drag marker', async () => {
  const p = loadPage({ replies: { get_state: snapshot() } });
  await p.start();
  p.click('#wMin');
  p.click('#wMax');
  p.click('#wClose');
  assert.deepEqual(p.calls('window').map((e) => e[1]).filter((n) => n !== 'isVisible'), ['minimize', 'toggleMaximize']);
  assert.equal(p.calls('invoke', 'window_close').length, 1);
  // The shell drags the window from a press on an element with the marker, never a button.
  const marked = [...p.document.querySelectorAll('[data-ombrel-drag-region]')];
  assert.deepEqual(marked, [p.$('.tb'), p.$('.tb-sp')]);
  p.close();
});

test('pings before the first snapshot are dropped; a burst of pings asks for one redraw', async () => {
  let answer;
  const p = loadPage({ replies: { get_state: () => new Promise((r) => { answer = r; }) } });
  const started = p.start();
  await p.emit('ping', { id: DE3.id, ms: 80 });
  await p.emit('stats', { up: 5, down: 6 });
  answer(withSub([DE3]));
  await started;
  assert.deepEqual(p.json('ST').pings, {});
  assert.deepEqual(p.json('stats'), { up: 5, down: 6 }, 'a reading before the snapshot is kept');

  const frames = [];
  const raf = p.window.requestAnimationFrame;
  p.window.requestAnimationFrame = (fn) => { frames.push(fn); return raf(fn); };
  for (let i = 0; i < 30; i++) await p.emit('ping', { id: `id${i}`, ms: i === 7 ? null : i });
  assert.equal(frames.length, 1);
  assert.equal(p.get('ST').pings.id3, 3);
  assert.equal(p.get('ST').pings.id7, null);
  await p.advance(16);
  assert.equal(p.get('pingRender'), 0);
  p.close();
});

test('the window\'s visibility pauses the page', async () => {
  const p = loadPage({ replies: { get_state: snapshot() } });
  await p.start();
  assert.equal(p.get('appHidden'), false);
  await p.emit('app-visibility', false);
  assert.equal(p.get('appHidden'), true);
  await p.emit('app-visibility', true);
  assert.equal(p.get('appHidden'), false);
  p.close();
});
