// Proxy mode after a crash: the client killed with SIGKILL leaves its own address in the
// user's system proxy; the next start gives the user's proxy back and logs the recovery.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { isDeepStrictEqual } from 'node:util';
import { World, until, untilSnapshot, snapshot, onboard, readUserProxy } from './fixtures.mjs';

const accepts = (port) => new Promise((resolve) => {
  const socket = net.connect({ host: '127.0.0.1', port }, () => { socket.destroy(); resolve(true); });
  socket.on('error', () => resolve(false));
});

test('a start after SIGKILL restores the user\'s proxy and logs the recovery', { timeout: 180000 }, async (t) => {
  const w = new World();
  try {
    const started = await w.begin(t, { userProxy: true });
    if (!started) return;
    const { provider } = started;
    let { client, page } = started;
    const before = readUserProxy(w.home);
    await onboard(page, provider.link);
    await page.click('#cta');
    const on = await untilSnapshot(page, 'connected', (s) => s.conn.status === 'on', 60000);
    assert.equal(on.settings.mode, 'proxy');
    const ours = readUserProxy(w.home);
    assert.notDeepEqual(ours, before);

    await client.kill('SIGKILL');
    // The core went with the client; the system proxy still names it.
    await until('the core gone', async () => !(await accepts(on.settings.http_port)));
    assert.deepEqual(readUserProxy(w.home), ours);

    ({ client, page } = await w.restart());
    await until('the user\'s proxy back', () => isDeepStrictEqual(readUserProxy(w.home), before));
    const logs = await page.evaluate(() => ombrelHost.invoke('get_logs'));
    assert.ok(logs.some((l) => l.includes('[app] recovered after an unexpected exit, system proxy: ')), logs.join('\n'));
    assert.equal((await snapshot(page)).conn.status, 'off');
    assert.deepEqual(page.errors, []);
  } finally {
    await w.cleanup();
  }
});
