// The only server of its country goes dark while the user is connected through it, in proxy
// mode: the failover has no other server in that country, so it goes on to the other
// countries; the connection ends on one of them (or, were none left, in "error" with the
// user's proxy back), never "on" with the silent server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { World, until, untilSnapshot, snapshot, onboard, throughProxy, readUserProxy } from './fixtures.mjs';

test('the only server of its country goes dark: the connection moves to another country', { timeout: 240000 }, async (t) => {
  const w = new World();
  try {
    const started = await w.begin(t, { userProxy: true });
    if (!started) return;
    const { provider, page } = started;
    const before = readUserProxy(w.home);

    await onboard(page, provider.link);
    await until('the first latency pass', async () => !(await snapshot(page)).pinging, 60000);
    const snap = await snapshot(page);
    const finland = snap.sub.servers.find((s) => s.name === 'Finland #1');
    assert.equal(snap.sub.servers.filter((s) => s.country === finland.country && !s.lte).length, 1);

    await page.evaluate((id) => ombrelHost.invoke('connect', { serverId: id, group: null }), finland.id);
    await untilSnapshot(page, 'connected to Finland #1', (s) => s.conn.status === 'on' && s.conn.server_id === finland.id, 30000);

    await provider.command('dark Finland #1');
    const end = await untilSnapshot(page, 'the connection off the silent server',
      (s) => (s.conn.status === 'on' && s.conn.server_id !== finland.id) || s.conn.status === 'error', 150000);
    const logs = await page.evaluate(() => ombrelHost.invoke('get_logs'));
    assert.ok(logs.some((l) => l.includes('no working server left in this country, trying other countries')), logs.join('\n'));
    if (end.conn.status === 'error') {
      // The state reads "error" from the moment the give-up begins; the proxy is given back
      // on its way.
      await until('the user\'s proxy back', async () => isDeepStrictEqual(readUserProxy(w.home), before), 10000);
      assert.deepEqual(readUserProxy(w.home), before);
    } else {
      const now = end.sub.servers.find((s) => s.id === end.conn.server_id);
      assert.notEqual(now.country, finland.country);
      // Traffic goes through our proxy as the system now names it (the port may have moved).
      const server = Buffer.from(readUserProxy(w.home).proxyserver.data).toString('utf16le').replace(/\0$/, '');
      assert.match(server, /^127\.0\.0\.1:\d+$/);
      const download = provider.env.OMBREL_CONNECTIVITY_URL.replace('/generate_204', '/download');
      assert.equal((await throughProxy(Number(server.split(':')[1]), download)).bytes, 256 * 1024);
      await page.click('#cta');
      await until('off', async () => (await snapshot(page)).conn.status === 'off');
      await until('the user\'s proxy back', async () => isDeepStrictEqual(readUserProxy(w.home), before), 10000);
      assert.deepEqual(readUserProxy(w.home), before);
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await w.cleanup();
  }
});
