// A newcomer's whole first session in proxy mode, against the real client, the real core and
// the loopback provider: onboarding, the server list, a latency pass, a connect, traffic
// through the proxy, the server going dark, the failover to the other server of its country,
// the disconnect, and the user's own system proxy back exactly as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { World, until, untilSnapshot, snapshot, record, events, onboard, throughProxy, readUserProxy } from './fixtures.mjs';

const ourProxy = (port) => [...Buffer.from(`127.0.0.1:${port}\0`, 'utf16le')];

// The exit is looked up through the server after each connect, and a lookup that gives none
// is tried again (ExitLookupOptions, src/engine/exit_lookup.h): four tries in all, each of
// at most two requests of 8 s (the first service, then the fallback), with pauses of 2, 4
// and 8 s between them. A wait for the exit covers every try, with 10 s of room.
const exitLookup = 4 * 2 * 8000 + (2000 + 4000 + 8000) + 10000;

test('onboarding, latency pass, connect, traffic, failover, disconnect', { timeout: 240000 }, async (t) => {
  const w = new World();
  try {
    const started = await w.begin(t, { userProxy: true });
    if (!started) return;
    const { provider, page } = started;
    const before = readUserProxy(w.home);

    await onboard(page, provider.link);
    let snap = await snapshot(page);
    assert.deepEqual(snap.sub.servers.map((s) => s.name), provider.servers);
    assert.equal(snap.sub.info.title, 'Ombrel Demo');
    const keys = await page.$$eval('#list [data-key]', (rows) => rows.map((r) => r.dataset.key));
    for (const key of ['NL', 'DE', 'FI', 'LTE']) assert.ok(keys.includes(key), `${key} in ${keys}`);
    const byName = Object.fromEntries(snap.sub.servers.map((s) => [s.name, s]));

    // The pass that the subscription started ends; a second one from the button measures
    // every server again.
    await until('the first latency pass', async () => !(await snapshot(page)).pinging, 60000);
    await record(page, 'ping');
    await page.click('#pingBtn');
    // Every server's latency is known from the first pass already: the second one is seen by
    // its events (one a server each sweep) before its end is waited for.
    await until('ping events of the second pass',
      async () => (await events(page, 'ping')).length >= snap.sub.servers.length, 60000);
    snap = await untilSnapshot(page, 'a latency for every server', (s) => !s.pinging && s.sub.servers.every((x) => typeof s.pings[x.id] === 'number'), 60000);

    // Connect to the first server of the Netherlands (in Amsterdam) from the list, in proxy
    // mode; the two servers of the country are told apart by their numbers.
    assert.equal(snap.settings.mode, 'proxy');
    await record(page, 'stats');
    await page.click('[data-key="NL"] [data-act="exp"]');
    const country = (await page.textContent('[data-key="NL"] .loc-txt b')).trim();
    assert.deepEqual(await page.$$eval('[data-key="NL"] .sname', (els) => els.map((e) => e.textContent)),
      [`${country} #1`, `${country} #2`]);
    const [first, second] = [byName['Netherlands #1'], byName['Netherlands #2']];
    await page.click(`[data-act="srv"][data-id="${first.id}"]`);
    snap = await untilSnapshot(page, 'connected to Netherlands #1', (s) => s.conn.status === 'on' && s.conn.server_id === first.id, 30000);
    await page.waitForSelector('#status[data-state="on"]');
    // Our proxy is the system's: on the settings' port, or on another when that one is held
    // (by another program, or by tests running beside this one).
    const systemPort = () => {
      const server = Buffer.from(readUserProxy(w.home).proxyserver.data).toString('utf16le').replace(/\0$/, '');
      assert.match(server, /^127\.0\.0\.1:\d+$/);
      return Number(server.split(':')[1]);
    };
    let httpPort = systemPort();
    assert.deepEqual(readUserProxy(w.home).proxyserver.data, ourProxy(httpPort));
    // The exit address is looked up through the server.
    await until('the exit in Amsterdam', async () => (await snapshot(page)).conn.exit?.city === 'Amsterdam', exitLookup);

    // Traffic through the proxy moves the counters that reach the page: after a first reading,
    // a later one shows the growth.
    await until('a first reading of the counters', async () => (await events(page, 'stats')).length > 0);
    const download = provider.env.OMBREL_CONNECTIVITY_URL.replace('/generate_204', '/download');
    for (let i = 0; i < 3; i++) assert.equal((await throughProxy(httpPort, download)).bytes, 256 * 1024);
    await until('the counters to move', async () => {
      const all = await events(page, 'stats');
      return all.some((e) => e.down > 0) && all.some((e) => e.down_total >= 3 * 256 * 1024);
    }, 15000);
    // The page shows the speed of the last second: downloads go on until it has shown one.
    await until('a speed on the page', async () => {
      await throughProxy(httpPort, download);
      return /↓ [1-9]/.test(await page.textContent('#tiles'));
    }, 20000);

    // The server goes dark: the watchdog finds it silent and the failover takes the other
    // server of the same country, in Rotterdam.
    await provider.command('dark Netherlands #1');
    snap = await untilSnapshot(page, 'the failover to Netherlands #2', (s) => s.conn.status === 'on' && s.conn.server_id === second.id, 120000);
    const logs = await page.evaluate(() => ombrelHost.invoke('get_logs'));
    assert.ok(logs.some((l) => l.includes('stopped responding')), logs.join('\n'));
    httpPort = systemPort();
    assert.equal((await throughProxy(httpPort, download)).bytes, 256 * 1024);
    await until('the exit in Rotterdam', async () => (await snapshot(page)).conn.exit?.city === 'Rotterdam', exitLookup);

    // The main button disconnects, and the user's proxy comes back byte for byte.
    await page.click('#cta');
    await until('off', async () => (await snapshot(page)).conn.status === 'off');
    await page.waitForSelector('#status[data-state="off"]');
    // The state reads "off" from the moment the disconnect begins; the proxy is given back
    // on its way.
    await until('the user\'s proxy back', async () => isDeepStrictEqual(readUserProxy(w.home), before), 10000);
    assert.deepEqual(readUserProxy(w.home), before);
    assert.deepEqual(page.errors, []);
  } finally {
    await w.cleanup();
  }
});
