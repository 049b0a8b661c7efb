// The status panel and the main button in headless Chromium against the real client, whose
// core (v2ray behind the shim) connects to a loopback VLESS server: off, connecting, a
// cancelled attempt, connected, disconnected and a failed attempt, in both languages, with
// the address service's texts (markup included) shown as text; the system proxy taken over
// by another program and taken back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shoot, snapshotOf, switchLanguage, text, toastShows, until, withMainScreen } from './browser_world.mjs';

let world;
let client;
let page;
withMainScreen({
  prepare: (world) => {
    world.home = { ...world.home, ip: '198.51.100.7<b>!</b>', city: '<img src=x onerror="window.__pwned=1">Moscow' };
    world.exit = { ...world.exit, city: 'Frankfurt <script>window.__pwned=2</script>' };
  },
  ready: (env) => ({ world, client, page } = env),
});

const state = () => page.getAttribute('#status', 'data-state');
const label = async () => (await page.textContent('#cta span')).trim();
const conn = async () => (await snapshotOf(page)).conn;
const noMarkup = async () => {
  // The page's own flags are its only pictures.
  const foreign = '#status img:not([src^="flags/"]), #status script, #status b, #mapChip img, #mapChip script, #mapChip b';
  assert.equal(await page.locator(foreign).count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
};

async function waitState(want, ms = 30000) {
  await until(async () => (await state()) === want, `the panel "${want}"`, { ms, detail: () => client.output().slice(-2000) });
}

test('off, connecting, cancelled, connected and disconnected from the main button, in both languages', async () => {
  // A change of language looks the user's own address up again.
  for (const lang of ['ru', 'en']) {
    await switchLanguage(page, lang);
    await until(async () => (await snapshotOf(page)).home?.ip === world.home.ip, 'the home address');
    await waitState('off');
    assert.equal((await page.textContent('#stText')).trim(), await text(page, lang, 'st.off'));
    // The address service's answer is shown as text.
    assert.ok((await page.textContent('#stMeta')).includes(world.home.ip), await page.textContent('#stMeta'));
    await noMarkup();

    // An attempt held at its connectivity check, then cancelled: off again without a toast.
    await page.evaluate(async () => {
      window.__statuses = [];
      await ombrelHost.listen('state', (e) => window.__statuses.push(e.payload.conn.status));
    });
    const release = world.holdConnect();
    try {
      await page.click('#cta');
      await waitState('connecting');
      assert.equal((await page.textContent('#stText')).trim(), await text(page, lang, 'st.connecting'));
      assert.equal(await label(), await text(page, lang, 'cta.cancel'));
      await shoot(page, `main-connecting-${lang}`);
      await page.click('#cta');
      await waitState('off');
      assert.ok(page.invoked('disconnect').length > 0);
    } finally {
      release();
    }
    await page.waitForTimeout(300);
    assert.equal((await conn()).status, 'off', 'the held attempt stays cancelled');
    const disconnected = await text(page, lang, 'toast.disconnected');
    assert.notEqual(await page.evaluate(() => document.querySelector('#toast.show')?.textContent.trim() ?? ''), disconnected,
      `statuses: ${await page.evaluate(() => window.__statuses.join(' '))}\n${client.output().slice(-3000)}`);

    // A real connection through the loopback server.
    await page.click('#cta');
    await waitState('on');
    const c = await conn();
    assert.equal(c.status, 'on');
    const connected = (await text(page, lang, 'toast.connected', { name: '' })).trim();
    await until(async () => (await page.textContent('#toast')).trim().startsWith(connected), 'the connected toast');
    assert.equal(await label(), await text(page, lang, 'cta.disconnect'));
    await until(async () => (await conn()).exit, 'the exit address');
    await until(async () => (await page.textContent('#stMeta')).includes(world.exit.ip), 'the exit address shown');
    assert.ok((await page.textContent('#stMeta')).includes(world.exit.city));
    assert.ok((await page.textContent('#mapChip')).includes(world.home.city), await page.textContent('#mapChip'));
    await noMarkup();
    await shoot(page, `main-connected-${lang}`);

    await page.click('#cta');
    await waitState('off');
    await toastShows(page, disconnected);
  }
  await switchLanguage(page, 'en');
  assert.deepEqual(page.errors, []);
});

test('another program taking the system proxy over shows the warning, and its link takes the proxy back', async () => {
  await page.click('#list .loc[data-key="DE"] [data-act="group"]');
  await waitState('on');
  const ours = client.systemProxy();
  assert.equal(ours.enable, 1);
  assert.match(ours.server, /^127\.0\.0\.1:\d+$/);
  client.setSystemProxy('10.20.30.40:3128');
  await until(() => page.locator('#stWarn').isVisible(), 'the warning', { ms: 15000 });
  assert.equal((await page.textContent('#stWarnText')).trim(), await text(page, 'en', 'warn.proxy_taken'));
  assert.equal((await page.textContent('#reclaim')).trim(), await text(page, 'en', 'warn.reclaim'));
  await shoot(page, 'main-proxy-taken-en');
  await page.click('#reclaim');
  await until(() => client.systemProxy().server === ours.server, 'our proxy back');
  await until(async () => !(await page.locator('#stWarn').isVisible()), 'the warning gone');
  await page.click('#cta');
  await waitState('off');
  assert.deepEqual(client.systemProxy().enable, 0);
});

test('an attempt on servers that never answer ends in the error look and its text', async () => {
  await page.click('#list .loc[data-key="AM"] [data-act="group"]');
  assert.deepEqual(page.invoked('connect').at(-1), { serverId: null, group: 'AM' });
  // Every server of the group is tried and probed in turn: on a busy 2-core machine that
  // takes well over a minute.
  await until(async () => (await conn()).status === 'error', 'the failed attempt',
    { ms: 150000, detail: async () => JSON.stringify({ conn: await conn(),
      log: (await page.evaluate(() => ombrelHost.invoke('get_logs'))).slice(-60) }, null, 1) });
  const code = (await conn()).error;
  assert.ok(code, 'an error code');
  // The page draws the error when the client's state event reaches it, a moment after the
  // client's own state says so.
  await until(async () => page.locator('#stErr').isVisible(), 'the error line', { ms: 15000 });
  const shown = await page.evaluate((c) => {
    // The page's own mapping of the code, read back from the panel.
    const el = document.querySelector('#stErr');
    return { hidden: el.hidden, text: el.textContent.trim(), c };
  }, code);
  assert.equal(shown.hidden, false);
  if (code === 'server_unreachable') assert.equal(shown.text, await text(page, 'en', 'err.server_unreachable'));
  await toastShows(page, shown.text);
  assert.equal(await page.locator('#toast.err').count(), 1);
  assert.equal(await state(), 'off', 'an error is drawn as off');
  assert.equal(await label(), await text(page, 'en', 'cta.retry'));
  await shoot(page, 'main-error-en');
});
