// The settings drawer and the routes editor in headless Chromium against the real client:
// every switch, the mode and the language reach settings.json and come back on a new page; a
// refused service installation leaves the mode; routes are saved, shown back and refused; the
// log is copied through the clipboard; the update check reads the loopback feed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openClientPage, shoot, snapshotOf, switchLanguage, text, toastShows, until, withMainScreen } from './browser_world.mjs';

let world;
let client;
let page;
let browser;
// The service program's installation is refused (exit code 1).
withMainScreen({ client: { installerExit: 1 }, ready: (env) => ({ world, client, page, browser } = env) });

const isOpen = (id) => page.locator(`#${id}.open`).count().then((n) => n === 1);

async function openSettings() {
  if (!(await isOpen('dSettings'))) await page.click('#openSettings');
  await until(() => isOpen('dSettings'), 'the settings drawer');
}

test('every switch, the mode and the language go to settings.json and come back on a new page', async () => {
  await openSettings();
  await shoot(page, 'settings-en');
  const keys = await page.$$eval('[data-set]', (boxes) => boxes.map((b) => b.dataset.set));
  assert.deepEqual(keys.sort(), ['auto_connect', 'auto_failover', 'autostart', 'close_to_tray', 'discord_rpc',
    'kill_switch', 'notifications']);
  // The kill switch belongs to TUN mode, which needs the service: its switch rests.
  assert.equal(await page.locator('[data-set="kill_switch"]').isDisabled(), true);
  const before = client.settingsFile();
  for (const key of keys.filter((k) => k !== 'kill_switch')) {
    const box = page.locator(`[data-set="${key}"]`);
    await box.evaluate((b) => b.closest('label') ? b.closest('label').click() : b.click());
    await until(() => client.settingsFile()[key] === !before[key], `${key} saved as ${!before[key]}`);
    // The reply of the change redraws the switch from the stored value.
    await until(async () => (await box.isChecked()) === !before[key], `${key} shown as ${!before[key]}`);
  }

  // TUN mode without the service asks for it first and changes nothing yet.
  await page.click('#modeOpts [data-mode="tun"]');
  await until(() => page.locator('#svcBox').isVisible(), 'the service box');
  assert.equal(client.settingsFile().mode, 'proxy');
  await shoot(page, 'settings-service-en');
  // A refused installation: the error's text, the mode unchanged.
  await page.click('#svcInstall');
  await toastShows(page, await text(page, 'en', 'err.service_install'));
  assert.equal(client.installerRuns(), 'install\n');
  assert.equal(client.settingsFile().mode, 'proxy');
  assert.equal(await page.locator('#svcInstall').isDisabled(), false);
  await page.click('#svcLater');
  await until(async () => !(await page.locator('#svcBox').isVisible()), 'the service box gone');

  await switchLanguage(page, 'ru');
  assert.equal(client.settingsFile().lang, 'ru');
  await shoot(page, 'settings-ru');

  // A new page shows what was stored.
  const other = await openClientPage(browser, client, { locale: 'en-GB' });
  await until(() => other.locator('#main').isVisible(), 'the main screen on a new page');
  assert.equal(await other.locator('html').getAttribute('lang'), 'ru');
  for (const key of keys.filter((k) => k !== 'kill_switch')) {
    assert.equal(await other.locator(`[data-set="${key}"]`).isChecked(), !before[key], key);
  }
  await other.context().close();

  // Back as they were, for the tests that follow.
  for (const key of keys.filter((k) => k !== 'kill_switch')) {
    await page.locator(`[data-set="${key}"]`).evaluate((b) => b.closest('label') ? b.closest('label').click() : b.click());
    await until(() => client.settingsFile()[key] === before[key], `${key} back`);
  }
  await switchLanguage(page, 'en');
  assert.deepEqual(page.errors, []);
});

test('routes are saved, shown back and refused before anything is sent', async () => {
  await openSettings();
  await page.click('#routesEdit');
  await until(() => page.locator('#routesBox').isVisible(), 'the routes editor');
  await page.fill('#routesProxy', 'https://www.YouTube.com/watch?v=1\ninstagram.com, instagram.com\n*.chatgpt.com');
  await page.fill('#routesDirect', 'sberbank.ru; 10.0.0.0/8\n2001:db8::/32');
  await shoot(page, 'routes-en');
  await page.click('#routesSave');
  await toastShows(page, await text(page, 'en', 'toast.routes_saved'));
  const saved = client.settingsFile();
  assert.deepEqual(saved.route_proxy, ['youtube.com', 'instagram.com', 'chatgpt.com']);
  assert.deepEqual(saved.route_direct, ['sberbank.ru', '10.0.0.0/8', '2001:db8::/32']);
  assert.equal(await page.locator('#routesBox').isVisible(), false);

  await page.click('#routesEdit');
  assert.equal(await page.inputValue('#routesProxy'), 'youtube.com\ninstagram.com\nchatgpt.com');
  assert.equal(await page.inputValue('#routesDirect'), 'sberbank.ru\n10.0.0.0/8\n2001:db8::/32');

  // Refused entries and a site in both lists: messages, nothing sent, nothing stored.
  const calls = page.invoked('set_settings').length;
  await page.fill('#routesProxy', 'youtube.com\nbad..host\n10.01.0.0/8');
  await page.fill('#routesDirect', 'youtube.com');
  await page.click('#routesSave');
  const err = (await page.textContent('#routesErr')).trim();
  assert.ok(err.includes('bad..host') && err.includes('10.01.0.0/8'), err);
  assert.ok(err.includes(await text(page, 'en', 'set.routes.both', { list: 'youtube.com' })), err);
  assert.equal(page.invoked('set_settings').length, calls);
  assert.deepEqual(client.settingsFile().route_proxy, saved.route_proxy);
  await shoot(page, 'routes-refused-en');
  await switchLanguage(page, 'ru');
  await page.click('#routesCancel');
  await page.click('#routesEdit');
  await shoot(page, 'routes-ru');
  await page.click('#routesCancel');
  await switchLanguage(page, 'en');
});

test('the log copy puts the diagnostics on the clipboard', async () => {
  await openSettings();
  await page.click('#copyLog');
  await toastShows(page, await text(page, 'en', 'toast.log_copied'));
  const copied = await page.evaluate(() => ombrelHost.clipboard.readText());
  assert.match(copied, /\n--- diagnostics ---\nOmbrel \S+ \| mode proxy \| kill switch \w+ \| auto failover \w+\n/);
  assert.match(copied, /\nconnection: \{"status":"off",/);
});

test('an update check finds the feed\'s release; its download shows its progress and ends in the error toast when the package is refused', async () => {
  await openSettings();
  const offered = { ...world.feed, version: '0.2.12', signature: 'untrusted comment: test\nRWQ\ntrusted comment: version:0.2.12\nAAA\n' };
  world.feed = null;
  await page.click('#updBtn');
  await until(async () => (await page.textContent('#updStatus')).trim() === await text(page, 'en', 'upd.failed'),
    'the failed check', { ms: 30000 });
  world.feed = offered;
  await page.click('#updBtn');
  await until(() => page.locator('#updPill').isVisible(), 'the update pill', { ms: 30000 });
  assert.equal((await page.textContent('#updPill')).trim(), await text(page, 'en', 'upd.pill', { v: '0.2.12' }));
  assert.equal((await page.textContent('#updStatus')).trim(), await text(page, 'en', 'upd.available', { v: '0.2.12' }));
  await shoot(page, 'settings-update-en');

  // The download reports its progress on the button and the pill; the signature is refused.
  await page.evaluate(async () => {
    window.__progress = [];
    await ombrelHost.listen('update_progress', (e) => {
      window.__progress.push([e.payload.got, e.payload.total, document.querySelector('#updBtn').textContent.trim()]);
    });
  });
  await page.click('#updBtn');
  await toastShows(page, await text(page, 'en', 'upd.error'), 30000);
  const progress = await page.evaluate(() => window.__progress);
  assert.ok(progress.length >= 2, JSON.stringify(progress));
  assert.equal(progress.at(-1)[0], 256 * 1024);
  assert.ok(progress.every(([, total]) => total === 256 * 1024), JSON.stringify(progress));
  for (const [got, total, label] of progress) {
    assert.equal(label, await text(page, 'en', 'upd.progress', { p: Math.round((got * 100) / total) }));
  }
  await until(async () => (await snapshotOf(page)).updating === false, 'the update given up');
  assert.equal((await page.textContent('#updBtn')).trim(), await text(page, 'en', 'upd.install'));
  assert.ok(/update failed: /.test((await page.evaluate(() => ombrelHost.invoke('get_logs'))).join('\n')));
});
