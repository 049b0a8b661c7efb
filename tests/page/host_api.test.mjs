// The host API in a real browser against the real client (`ombrel --no-window`).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startClient, openPage } from './harness.mjs';

let client;
let browser;
let page;

before(async () => {
  client = await startClient();
  // Every page script is replaced by one that notes what it found when it ran, so the test
  // holds whatever the page's own scripts are.
  ({ browser, page } = await openPage(client.url, {
    before: (p) => p.route(/\.js$/, (route) => route.fulfill({
      contentType: 'text/javascript',
      body: 'window.__hostSeenByPage = typeof window.ombrelHost;',
    })),
  }));
});

after(async () => {
  await browser?.close();
  await client?.stop();
});

test('the host API exists before the page scripts run', async () => {
  assert.equal(await page.evaluate(() => window.__hostSeenByPage), 'object');
  assert.deepEqual(await page.evaluate(() => Object.keys(ombrelHost).sort()),
    ['clipboard', 'invoke', 'listen', 'openUrl', 'window']);
  assert.deepEqual(await page.evaluate(() => Object.keys(ombrelHost.window).sort()),
    ['isVisible', 'minimize', 'startDragging', 'toggleMaximize']);
  // The secret left the address bar for an HttpOnly cookie that scripts cannot read.
  assert.equal(new URL(page.url()).search, '');
  assert.equal(await page.evaluate(() => document.cookie), '');
});

test('invoke resolves with the result and rejects with the error text', async () => {
  const results = await page.evaluate(async () => {
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return Promise.all([
      settle(ombrelHost.invoke('get_sub_url')),
      settle(ombrelHost.invoke('reclaim_proxy')),
      settle(ombrelHost.invoke('connect', { serverId: 5, group: null })),
      settle(ombrelHost.invoke('nope')),
    ]);
  });
  assert.deepEqual(results, [
    { ok: null },
    { err: 'not_connected' },
    { err: 'invalid args `serverId` for command `connect`: invalid type: integer `5`, expected a string' },
    { err: 'unknown command: nope' },
  ]);
});

test('listen delivers events in order until unlistened', async () => {
  const got = await page.evaluate(async () => {
    const seen = [];
    const unlisten = await ombrelHost.listen('state', (e) => seen.push([e.event, e.payload.settings.expiry_notice_day]));
    const day = (n) => ombrelHost.invoke('set_settings', { patch: { expiry_notice_day: n } });
    for (let i = 1; i <= 5; i++) await day(i);
    unlisten();
    await ombrelHost.invoke('get_state');
    await day(99);
    await ombrelHost.invoke('get_state');
    return seen;
  });
  assert.deepEqual(got, [['state', 1], ['state', 2], ['state', 3], ['state', 4], ['state', 5]]);
});

test('openUrl refuses file: and javascript: addresses, and the window cannot close itself', async () => {
  const results = await page.evaluate(async () => {
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return Promise.all([
      settle(ombrelHost.openUrl('file:///etc/passwd')),
      settle(ombrelHost.openUrl('javascript:alert(1)')),
      settle(ombrelHost._request('window.close')),
      settle(ombrelHost._request('window.hide')),
    ]);
  });
  assert.deepEqual(results, [
    { err: 'url not allowed' },
    { err: 'url not allowed' },
    { err: 'not allowed: window.close' },
    { err: 'not allowed: window.hide' },
  ]);
  assert.equal(await page.evaluate(() => typeof ombrelHost.window.close), 'undefined');
});

test('clipboard text and window visibility reach the client', async () => {
  const [text, visible] = await page.evaluate(async () => {
    await ombrelHost.clipboard.writeText('vless://example');
    return [await ombrelHost.clipboard.readText(), await ombrelHost.window.isVisible()];
  });
  assert.equal(text, 'vless://example');
  assert.equal(visible, true);
});

test('text that is not well-formed still gets an answer, with U+FFFD for a lone surrogate', async () => {
  const got = await page.evaluate(async () => {
    const settle = (p) => Promise.race([p.then((v) => ({ ok: v }), (e) => ({ err: e })),
      new Promise((r) => setTimeout(() => r({ err: 'no answer' }), 5000))]);
    const results = [];
    for (const text of ['a\ud800b', '\udc00', 'a\\ud800 stays text', '\u{1F600}']) {
      results.push(await settle(ombrelHost.clipboard.writeText(text)));
      results.push(await settle(ombrelHost.clipboard.readText()));
    }
    return results;
  });
  assert.deepEqual(got, [
    { ok: null }, { ok: 'a\ufffdb' },
    { ok: null }, { ok: '\ufffd' },
    { ok: null }, { ok: 'a\\ud800 stays text' },
    { ok: null }, { ok: '\u{1F600}' },
  ]);
});

test('a reload gets a fresh connection', async () => {
  await page.reload({ waitUntil: 'load' });
  assert.equal(await page.evaluate(() => ombrelHost.invoke('get_sub_url')), null);
});
