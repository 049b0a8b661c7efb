// Onboarding and the account drawer in headless Chromium against the real client: the first
// start, a start-up and a connection that drop, the link checks and the provider's answers,
// the way into the main screen, the drawer's copy, refresh and two-click removal back to
// onboarding, and provider texts with markup kept as text. Screenshots land in
// build/screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openClientPage, shoot, startWorld, switchLanguage, text, toastShows, until } from './browser_world.mjs';

let world;
let browser;

before(async () => {
  world = await startWorld();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await world?.stop();
});

const visible = (page, sel) => page.locator(sel).isVisible();

test('a first start asks for the snapshot after its listeners, stores the browser\'s language, and switches language on a click', async () => {
  const client = await world.startClient();
  try {
    const page = await openClientPage(browser, client, { locale: 'ru-RU' });
    await until(() => visible(page, '#onb'), 'onboarding');
    const ops = page.sent.map((f) => (f.op === 'invoke' ? `invoke ${f.name}` : `${f.op} ${f.event || ''}`.trim()));
    const getState = ops.indexOf('invoke get_state');
    assert.ok(getState > 0, ops.join(', '));
    for (const event of ['state', 'app-visibility', 'update_progress', 'stats', 'ping']) {
      const at = ops.indexOf(`listen ${event}`);
      assert.ok(at >= 0 && at < getState, `listen ${event} before get_state: ${ops.join(', ')}`);
    }
    assert.deepEqual(page.invoked('set_settings')[0], { patch: { lang: 'ru' } });
    await until(() => client.settingsFile().lang === 'ru', 'lang "ru" in settings.json');
    assert.equal(await page.locator('html').getAttribute('lang'), 'ru');
    await shoot(page, 'onboarding-ru');
    await page.setViewportSize({ width: 420, height: 600 });
    await shoot(page, 'onboarding-ru-min');
    await page.setViewportSize({ width: 1120, height: 720 });

    await page.click('#onbLang [data-lang="en"]');
    await until(async () => (await page.locator('html').getAttribute('lang')) === 'en', 'the English page');
    assert.equal(client.settingsFile().lang, 'en');
    assert.equal((await page.locator('#subInput').getAttribute('placeholder')), await text(page, 'en', 'onb.ph'));
    await shoot(page, 'onboarding-en');
    await page.setViewportSize({ width: 420, height: 600 });
    await shoot(page, 'onboarding-en-min');

    // A second page of a later start keeps the stored language, whatever the browser's.
    const other = await openClientPage(browser, client, { locale: 'ru-RU' });
    await until(() => visible(other, '#onb'), 'onboarding on the second page');
    assert.equal(await other.locator('html').getAttribute('lang'), 'en');
    assert.deepEqual(other.invoked('set_settings'), []);
    assert.deepEqual([...page.errors, ...other.errors], []);
  } finally {
    await client.stop();
  }
});

// An init script that puts the page's connection to the client under the test's hand: the
// first call of get_state drops the connection instead of going out; `__ws.drop()` drops it
// again; while `__ws.offline` is set, new connections lead nowhere.
function holdConnection() {
  const Real = window.WebSocket;
  const ctl = { offline: false, dropAt: 'get_state', sockets: [], drop: () => ctl.sockets.at(-1).close() };
  window.__ws = ctl;
  window.WebSocket = class extends Real {
    constructor(url, ...rest) {
      super(ctl.offline ? 'ws://127.0.0.1:9/' : url, ...rest);
      ctl.sockets.push(this);
    }

    send(text) {
      if (ctl.dropAt && text.includes(`"name":"${ctl.dropAt}"`)) {
        ctl.dropAt = null;
        this.close();
        return;
      }
      super.send(text);
    }
  };
}

test('a connection dropped during start-up is made good, and after every reconnection the page shows what changed meanwhile', async () => {
  const client = await world.startClient({ settings: { lang: 'en' } });
  try {
    const page = await openClientPage(browser, client, { init: holdConnection });
    await until(() => visible(page, '#onb'), 'onboarding after the dropped start-up');
    assert.equal(await page.evaluate(() => window.__ws.sockets.length), 2);

    // The language changes (from another page) while this page's connection is down.
    await page.evaluate(() => {
      window.__ws.offline = true;
      window.__ws.drop();
    });
    const other = await openClientPage(browser, client);
    await other.evaluate(() => ombrelHost.invoke('set_settings', { patch: { lang: 'ru' } }));
    await other.context().close();
    await page.waitForTimeout(300);
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');
    await page.evaluate(() => { window.__ws.offline = false; });
    await until(async () => (await page.locator('html').getAttribute('lang')) === 'ru', 'the language changed meanwhile');
    // The browser reports the connections that led nowhere.
    assert.deepEqual(page.errors.filter((e) => !e.includes('ws://127.0.0.1:9/')), []);
  } finally {
    await client.stop();
  }
});

test('onboarding: a malformed link, an unreachable provider, the device limit, then a good link leads to the main screen; the account drawer copies, refreshes and removes', async () => {
  world.account.title = '<img src=x onerror="window.__pwned=1">Ombrel <b>Test</b>';
  const client = await world.startClient({ settings: { lang: 'en' } });
  try {
    const page = await openClientPage(browser, client);
    await until(() => visible(page, '#onb'), 'onboarding');

    // The link check of the page: nothing is sent.
    await page.fill('#subInput', 'sub.example.com/abc');
    await page.click('.addbtn');
    assert.equal((await page.textContent('#subErr')).trim(), await text(page, 'en', 'err.invalid_url'));
    assert.deepEqual(page.invoked('add_subscription'), []);

    // A provider that cannot be reached.
    await page.fill('#subInput', 'https://127.0.0.1:9/s/AbCdEf0123456789');
    await page.click('.addbtn');
    await until(async () => (await page.textContent('#subErr')).trim() === await text(page, 'en', 'err.network'),
      'the network error', { ms: 30000 });
    assert.equal(await visible(page, '#formView'), true);

    // The provider's device limit.
    world.provider = 'limit';
    await page.fill('#subInput', world.link());
    await page.click('.addbtn');
    await until(() => visible(page, '#limitAlert'), 'the device-limit alert');
    await shoot(page, 'onboarding-limit-en');

    // Retrying once the provider lets the device in: the steps, then the main screen.
    world.provider = 'ok';
    await page.click('#retry');
    await until(() => visible(page, '#main'), 'the main screen', { ms: 30000 });
    const servers = world.servers().length;
    await toastShows(page, await text(page, 'en', 'toast.sub_added', { n: servers, srv: 'servers' }));
    assert.equal(await visible(page, '#onb'), false);
    assert.equal(await visible(page, '#tbApp'), true);
    assert.ok(client.hasSubscriptionFile());
    const sent = world.requests.at(-1).headers;
    assert.match(sent['x-hwid'], /^[0-9a-f]+$/);

    // The account drawer: the provider's texts as text, the full link through the clipboard.
    await page.click('#openAccount');
    await until(() => visible(page, '#dAccount #accBody .subcard'), 'the account card');
    assert.equal((await page.textContent('#accBody .subtop .cap')).trim(), world.account.title);
    assert.equal(await page.locator('#accBody .subtop .cap *, #accBody img, #accBody script').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await shoot(page, 'account-en');
    await switchLanguage(page, 'ru');
    await shoot(page, 'account-ru');
    await switchLanguage(page, 'en');
    await page.click('#copyLink');
    await toastShows(page, await text(page, 'en', 'toast.copied'));
    assert.equal(await page.evaluate(() => ombrelHost.clipboard.readText()), world.link());

    // Refresh: once with the provider answering, once with it gone.
    world.account.title = 'Ombrel Fresh';
    await page.click('#refreshSub');
    await toastShows(page, await text(page, 'en', 'toast.sub_updated'), 30000);
    await until(async () => (await page.textContent('#accBody .subtop .cap')).trim() === 'Ombrel Fresh', 'the new title');
    world.provider = 'down';
    await page.click('#refreshSub');
    await toastShows(page, await text(page, 'en', 'err.network'), 30000);
    assert.equal(await page.locator('#toast.err').count(), 1);
    assert.ok(client.hasSubscriptionFile(), 'a failed refresh keeps the subscription');
    world.provider = 'ok';

    // Escape closes the drawer, even from a text field; the context menu stays off outside them.
    await page.keyboard.press('Escape');
    await until(async () => !(await page.locator('#dAccount').evaluate((d) => d.classList.contains('open'))), 'the drawer closed');
    const menus = await page.evaluate(() => ['#q', '#list', '#routesProxy'].map((sel) => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.querySelector(sel).dispatchEvent(e);
      return e.defaultPrevented;
    }));
    assert.deepEqual(menus, [false, true, true]);

    // Two clicks remove the subscription and lead back to onboarding.
    await page.click('#openAccount');
    await until(() => visible(page, '#logout'), 'the removal button');
    // Both clicks in one turn of the page: a state update between them redraws the drawer,
    // and a redraw disarms the button (as the page's own tests check), as do 3 s that a busy
    // machine may take between two clicks of the test.
    const armed = await page.evaluate(() => {
      document.querySelector('#logout').click();
      const label = document.querySelector('#logout').textContent.trim();
      document.querySelector('#logout').click();
      return label;
    });
    assert.equal(armed, await text(page, 'en', 'acc.logout.confirm'));
    await until(() => visible(page, '#onb'), 'onboarding after the removal');
    assert.equal(page.invoked('remove_subscription').length, 1, 'the first click only armed the button');
    assert.equal(await page.locator('#dAccount.open').count(), 0);
    assert.equal(client.hasSubscriptionFile(), false);
    assert.equal(client.settingsFile().last_server ?? null, null);
    assert.deepEqual(page.errors, []);
  } finally {
    world.account.title = 'Ombrel Test';
    world.account.announce = null;
    world.provider = 'ok';
    await client.stop();
  }
});
