// TUN mode with the kill switch, against the real client, the real core and the real service
// (foreground, fake sing-box): when the client is killed the service keeps the block, a new
// start of the client shows the internet blocked, and a disconnect from the page lifts it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { World, until, untilSnapshot, snapshot, onboard } from './fixtures.mjs';

test('the kill switch outlives a killed client until a disconnect lifts it', { timeout: 240000 }, async (t) => {
  const w = new World();
  try {
    const started = await w.begin(t, { needService: true });
    if (!started) return;
    const { provider, service } = started;
    let { client, page } = started;
    await onboard(page, provider.link);
    await until('the service known', async () => (await snapshot(page)).service.installed);
    await page.evaluate(() => ombrelHost.invoke('set_settings', { patch: { mode: 'tun', kill_switch: true } }));
    await page.click('#cta');
    const on = await untilSnapshot(page, 'connected in TUN mode', (s) => s.conn.status === 'on', 60000);
    assert.equal(on.settings.mode, 'tun');
    assert.ok(service.runs().length >= 1, 'the service started its tunnel');

    await client.kill('SIGKILL');
    await until('the block kept', () => service.log().includes('app session ended; kill switch keeps traffic blocked'));

    ({ client, page } = await w.restart());
    await page.waitForSelector('#status[data-state="blocked"]', { timeout: 30000 });
    assert.match(await page.textContent('#stText'), /blocked|заблокирован/i);
    assert.equal((await snapshot(page)).conn.blocked, true);

    await page.click('#reclaim');
    await untilSnapshot(page, 'the block lifted', (s) => !s.conn.blocked && s.conn.status === 'off', 30000);
    await page.waitForSelector('#status[data-state="off"]');
    await until('the service lifted it', () => service.log().includes('tunnel stopped by the app'));
    assert.deepEqual(page.errors, []);
  } finally {
    await w.cleanup();
  }
});
