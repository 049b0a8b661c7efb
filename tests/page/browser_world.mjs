// The real client (`ombrel --no-window`) with loopback stand-ins for everything outside it,
// for the browser tests of the page:
//   const world = await startWorld();          // provider, address service, 204, VLESS server
//   const client = await world.startClient();  // its own data folder and core folder
//   const browser = await launchBrowser();     // once per test file
//   const page = await openClientPage(browser, client, { locale: 'en-GB' });
//   ...; await browser.close(); await world.stop();  // stops every client it started
// Nothing here reaches past 127.0.0.0/8: the subscription link, the address services and the
// connectivity check all point at this process, and the servers of the subscription at a
// v2ray on loopback (or at a closed port, for servers that never answer).
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, symlinkSync,
  writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { connect as netConnect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { closedPort, dataDirOf, writeFirstSettings } from './real_client.mjs';

export const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = process.env.OMBREL_CLIENT ? dirname(dirname(process.env.OMBREL_CLIENT)) : join(root, 'build', 'host');
const CLIENT = process.env.OMBREL_CLIENT || join(build, 'src', 'ombrel');
const SHIM = join(build, 'fakes', 'xray_shim');
const BROWSER = process.env.OMBREL_TEST_BROWSER || '/usr/bin/chromium';
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
export const SHOTS = join(root, 'build', 'screenshots');
const INTERNET_SETTINGS = 'software\\microsoft\\windows\\currentversion\\internet settings';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The clients run in sessions of their own (so that each ends with whatever it started);
// should this process end early, they end with it.
const sessions = new Set();
const endSessions = () => {
  for (const pid of sessions) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch { /* already gone */ }
  }
  sessions.clear();
};
process.on('exit', endSessions);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => {
    endSessions();
    process.kill(process.pid, signal);
  });
}

// Waits for `check` to give a truthy value, at most `ms`; fails with `what` and `detail()`.
export async function until(check, what, { ms = 10000, step = 50, detail = () => '' } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) {
      const more = await detail();
      throw new Error(`timed out waiting for ${what}${more ? `\n${more}` : ''}`);
    }
    await sleep(step);
  }
}

function listen(server, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}


function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = netConnect({ host: '127.0.0.1', port }, () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// A test authority and a certificate for 127.0.0.1 signed by it; the client trusts the
// authority through OMBREL_TEST_CA_FILE.
function makePki(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  writeFileSync(join(dir, 'leaf.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n'
    + 'extendedKeyUsage=serverAuth\n');
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Ombrel Page Test CA', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', 'leaf.key', '-out', 'leaf.csr');
  run('x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'leaf.ext', '-out', 'leaf.pem');
  return { ca: join(dir, 'ca.pem'), cert: readFileSync(join(dir, 'leaf.pem')), key: readFileSync(join(dir, 'leaf.key')) };
}

// The core's geo data as small as the client's configuration allows: "private" without
// loopback (so loopback targets go through the server), "ru" a documentation network, and
// "category-ru" one test domain. Protobuf by hand, as the core reads it.
function varint(n) {
  const out = [];
  do {
    let byte = n & 0x7f;
    n >>>= 7;
    if (n) byte |= 0x80;
    out.push(byte);
  } while (n);
  return Buffer.from(out);
}
const field = (number, data) => Buffer.concat([varint((number << 3) | 2), varint(data.length), data]);
const intField = (number, value) => Buffer.concat([varint(number << 3), varint(value)]);
function geoip(code, nets) {
  const parts = [field(1, Buffer.from(code))];
  for (const [a, b, c, d, prefix] of nets) parts.push(field(2, Buffer.concat([field(1, Buffer.from([a, b, c, d])), intField(2, prefix)])));
  return field(1, Buffer.concat(parts));
}
function writeGeoData(dir) {
  writeFileSync(join(dir, 'geoip.dat'), Buffer.concat([
    geoip('PRIVATE', [[10, 0, 0, 0, 8], [172, 16, 0, 0, 12], [192, 168, 0, 0, 16]]),
    geoip('RU', [[203, 0, 113, 0, 24]]),
  ]));
  writeFileSync(join(dir, 'geosite.dat'), field(1, Buffer.concat([field(1, Buffer.from('CATEGORY-RU')),
    field(2, Buffer.concat([intField(1, 2), field(2, Buffer.from('ru-only.test'))]))])));
}

// Flags as the provider writes them: two regional-indicator symbols.
export const flagOf = (code) => String.fromCodePoint(...[...code].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));

// The twenty countries of the test subscription, three servers each, and the LTE group.
export const COUNTRIES = ['DE', 'NL', 'FI', 'SE', 'GB', 'FR', 'US', 'PL', 'TR', 'KZ', 'AE', 'JP', 'SG', 'CH', 'AT',
  'IT', 'ES', 'LV', 'EE', 'AM'];
const CITY = { DE: 'Frankfurt', NL: 'Amsterdam', FI: 'Helsinki', SE: 'Stockholm', GB: 'London', FR: 'Paris',
  US: 'New York', PL: 'Warsaw', TR: 'Istanbul', KZ: 'Almaty', AE: 'Dubai', JP: 'Tokyo', SG: 'Singapore',
  CH: 'Zurich', AT: 'Vienna', IT: 'Milan', ES: 'Madrid', LV: 'Riga', EE: 'Tallinn', AM: 'Yerevan' };

// The servers' remarks, in body order: 60 country servers, numbered within their country as
// providers write them, then four LTE ones.
export function sampleRemarks() {
  const remarks = [];
  for (const code of COUNTRIES) for (let i = 1; i <= 3; i++) remarks.push(`${flagOf(code)} ${CITY[code]} #${i}`);
  remarks.push(`${flagOf('RU')} Moscow [LTE]`, `${flagOf('RU')} Saint Petersburg [LTE]`,
    `${flagOf('DE')} Frankfurt [LTE] ${flagOf('RU')}`, `${flagOf('FI')} Helsinki [LTE] ${flagOf('RU')}`);
  return remarks;
}

// A server's id, as the client derives it from the remark, the address and the port.
export const serverId = (remark, address, port) =>
  createHash('sha256').update(`${remark}|${address}|${port}`).digest('hex').slice(0, 12);

function vlessConfig(remark, port, uuid) {
  return {
    remarks: remark,
    outbounds: [{
      tag: 'proxy',
      protocol: 'vless',
      settings: { vnext: [{ address: '127.0.0.1', port, users: [{ id: uuid, encryption: 'none' }] }] },
      streamSettings: { network: 'tcp', security: 'none' },
    }, { tag: 'direct', protocol: 'freedom' }, { tag: 'block', protocol: 'blackhole' }],
  };
}

const b64 = (text) => `base64:${Buffer.from(text, 'utf8').toString('base64')}`;

// Everything outside the client, on loopback; see the top of the file.
export async function startWorld() {
  const dir = mkdtempSync(join(tmpdir(), 'ombrel-world-'));
  const pki = makePki(dir);
  const world = {
    dir,
    // What the provider answers: 'ok', 'limit' (the device-limit header), 'down' (the
    // connection is dropped: a network error for the client).
    provider: 'ok',
    account: { title: 'Ombrel Test', announce: null, supportUrl: null, userinfo: 'upload=1073741824; download=3221225472; total=53687091200; expire=0' },
    remarks: sampleRemarks(),
    // Countries whose servers point at a closed port.
    silentCountries: new Set(['AM']),
    home: { ip: '198.51.100.7', country_code: 'RU', city: 'Moscow', latitude: 55.75, longitude: 37.62 },
    exit: { ip: '203.0.113.9', country_code: 'DE', city: 'Frankfurt am Main', latitude: 50.11, longitude: 8.68 },
    // While set, the connectivity check answers only once this promise settles.
    hold204: null,
    requests: [],
    clients: new Set(),
  };
  const uuid = randomUUID();

  // The loopback VLESS server: v2ray with a freedom outbound that leaves from 127.0.0.2, so
  // the address service can tell a lookup through a connection from a direct one.
  const vlessPort = await closedPort();
  const silentPort = await closedPort();
  const v2ray = spawn(process.env.OMBREL_V2RAY || 'v2ray', ['-config', 'stdin:'],
    { stdio: ['pipe', 'ignore', 'pipe'], detached: true });
  sessions.add(v2ray.pid);
  let v2rayErr = '';
  v2ray.stderr.on('data', (d) => { v2rayErr += d; });
  v2ray.on('error', (e) => { v2rayErr += String(e); });
  v2ray.stdin.end(JSON.stringify({
    log: { loglevel: 'warning' },
    inbounds: [{ listen: '127.0.0.1', port: vlessPort, protocol: 'vless', settings: { clients: [{ id: uuid }], decryption: 'none' } }],
    outbounds: [{ protocol: 'freedom', sendThrough: '127.0.0.2' }],
  }));

  world.servers = () => world.remarks.map((remark) => {
    const code = (/^\S+/.exec(remark) || [''])[0];
    const silent = [...world.silentCountries].some((c) => code === flagOf(c)) && !/\[LTE\]/i.test(remark);
    const port = silent ? silentPort : vlessPort;
    return { remark, id: serverId(remark, '127.0.0.1', port), config: vlessConfig(remark, port, uuid) };
  });

  // The update's package: 256 KiB in eight pieces a little apart, so that the download
  // reports its progress; its signature is no good, so nothing gets installed.
  const servePackage = async (res) => {
    const piece = Buffer.alloc(32 * 1024, 0x4d);
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(piece.length * 8) });
    for (let i = 0; i < 8 && !res.destroyed; i++) {
      res.write(piece);
      await sleep(120);
    }
    res.end();
  };
  const provider = createHttpsServer({ cert: pki.cert, key: pki.key }, (req, res) => {
    world.requests.push({ url: req.url, headers: req.headers });
    if (world.provider === 'down') return req.socket.destroy();
    if (req.url === '/ombrel-setup.exe') return servePackage(res);
    if (!/^\/s\/[A-Za-z0-9]+\/json$/.test(req.url)) return res.writeHead(404).end();
    if (world.provider === 'limit') return res.writeHead(403, { 'x-hwid-limit-reached': 'true' }).end();
    const a = world.account;
    const headers = { 'content-type': 'application/json', 'profile-title': b64(a.title),
      'subscription-userinfo': a.userinfo, 'profile-update-interval': '12' };
    if (a.announce) headers.announce = b64(a.announce);
    if (a.supportUrl) headers['support-url'] = a.supportUrl;
    res.writeHead(200, headers).end(JSON.stringify(world.servers().map((s) => s.config)));
  });
  const providerPort = await listen(provider);
  world.link = (token = 'AbCdEf0123456789') => `https://127.0.0.1:${providerPort}/s/${token}`;

  // The address service: the user's own address for direct lookups, the exit's for those
  // that come through the VLESS server.
  const ipInfo = createHttpServer((req, res) => {
    const viaServer = req.socket.remoteAddress === '127.0.0.2' || req.socket.remoteAddress === '::ffff:127.0.0.2';
    res.writeHead(200, { 'content-type': 'application/json' })
      .end(JSON.stringify({ success: true, ...(viaServer ? world.exit : world.home) }));
  });
  const ipInfoPort = await listen(ipInfo);

  const check = createHttpServer(async (req, res) => {
    if (world.hold204) await world.hold204.catch(() => {});
    res.writeHead(204).end();
  });
  const checkPort = await listen(check);

  // The update feed; `world.feed` is what it offers (the running version by default), null
  // drops the connection. It shares the provider's certificate.
  world.feed = { version: '0.2.11', notes: null, url: `https://127.0.0.1:${providerPort}/ombrel-setup.exe`,
    signature: 'untrusted comment: test\nRWQ\ntrusted comment: version:0.2.11\nAAA\n' };
  const feed = createHttpsServer({ cert: pki.cert, key: pki.key }, (req, res) => {
    if (!world.feed) return req.socket.destroy();
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(world.feed));
  });
  const feedPort = await listen(feed);

  await until(async () => v2ray.exitCode === null && portAnswers(vlessPort), 'the loopback VLESS server',
    { detail: () => v2rayErr, ms: 10000 });

  const servers = [provider, ipInfo, check, feed];
  world.env = {
    OMBREL_TEST_CA_FILE: pki.ca,
    OMBREL_IP_INFO_URL: `http://127.0.0.1:${ipInfoPort}/`,
    OMBREL_IP_INFO_FALLBACK_URL: `http://127.0.0.1:${ipInfoPort}/fallback`,
    OMBREL_CONNECTIVITY_URL: `http://127.0.0.1:${checkPort}/generate_204`,
    OMBREL_UPDATE_URL: `https://127.0.0.1:${feedPort}/latest.json`,
  };

  // Holds the connectivity check until the returned function is called.
  world.holdConnect = () => {
    let release;
    world.hold204 = new Promise((r) => { release = r; });
    return () => { world.hold204 = null; release(); };
  };

  world.startClient = (options = {}) => startClient(world, options);

  world.stop = async () => {
    if (world.hold204) world.hold204 = null;
    await Promise.all([...world.clients].map((c) => c.stop()));
    try {
      process.kill(-v2ray.pid, 'SIGKILL');
    } catch { /* already gone */ }
    sessions.delete(v2ray.pid);
    for (const s of servers) {
      s.closeAllConnections?.();
      s.close();
    }
    rmSync(dir, { recursive: true, force: true });
  };
  return world;
}

// The client in a folder of its own: the program (a link to the built one) with the core
// folder "xray" beside it (Debian's v2ray behind the shim, and the small geo data), its own
// home, data folder and stand-ins for the registry and the service's pipe. `settings`
// (an object) is written as settings.json before the start.
async function startClient(world, { settings, installerExit, timeoutMs = 20000, args = [] } = {}) {
  const home = mkdtempSync(join(build, 'page-run-'));
  // The pipes (Unix sockets) in a short folder of their own: a socket's path may not be
  // longer than 107 bytes, which the build folder of a deep checkout can exceed.
  const pipes = mkdtempSync(join(tmpdir(), 'ombrel-pipes-'));
  const bin = join(home, 'bin');
  mkdirSync(join(bin, 'xray'), { recursive: true });
  const program = join(bin, 'ombrel');
  try {
    linkSync(CLIENT, program);
  } catch {
    copyFileSync(CLIENT, program);
  }
  if (existsSync(SHIM)) symlinkSync(SHIM, join(bin, 'xray', 'xray'));
  writeGeoData(join(bin, 'xray'));
  // With `installerExit`, the service program beside the client is a stand-in that exits
  // with that code (the elevation's stand-in runs it directly).
  if (installerExit !== undefined) {
    mkdirSync(join(bin, 'service'));
    symlinkSync(join(build, 'fakes', 'fake_installer'), join(bin, 'service', 'ombrel-svc'));
  }
  const dataDir = dataDirOf(home);
  // The registry's stand-in starts with the Internet Settings key, as every Windows has it.
  const registry = join(home, 'registry', 'HKCU.json');
  mkdirSync(dirname(registry), { recursive: true });
  writeFileSync(registry, JSON.stringify({ [INTERNET_SETTINGS]: {} }));
  if (settings) await writeFirstSettings(dataDir, settings);
  const env = { ...process.env, ...world.env, HOME: home, XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'), OMBREL_PIPE_DIR: pipes, OMBREL_REGISTRY_DIR: join(home, 'registry'),
    OMBREL_SCM_DIR: join(home, 'scm'), ProgramFiles: join(home, 'programs'),
    OMBREL_FAKE_INSTALL_EXIT: String(installerExit ?? 0), OMBREL_FAKE_INSTALL_RECORD: join(home, 'installer.txt') };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;

  let output = '';
  const spawnClient = (extra) => {
    // A session of its own, so that the client and whatever it started end together.
    const child = spawn(program, ['--no-window', ...extra], { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    sessions.add(child.pid);
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    return child;
  };
  const child = spawnClient(args);
  const ended = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  const url = await Promise.race([
    until(() => (/^page: (\S+)$/m.exec(output) || [])[1], 'the client\'s page line', { ms: timeoutMs, detail: () => output }),
    ended.then((how) => { throw new Error(`the client ended (${how.code ?? how.signal}) before its page line:\n${output}`); }),
  ]);

  const killGroup = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch { /* already gone */ }
  };
  const client = {
    url,
    home,
    dataDir,
    output: () => output,
    settingsFile: () => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8')),
    hasSubscriptionFile: () => existsSync(join(dataDir, 'subscription.bin')),
    // The arguments the service program's stand-in was run with, one a line.
    installerRuns: () => (existsSync(join(home, 'installer.txt')) ? readFileSync(join(home, 'installer.txt'), 'utf8') : ''),
    // The system proxy as the registry's stand-in holds it: {enable, server}.
    systemProxy() {
      const values = JSON.parse(readFileSync(registry, 'utf8'))[INTERNET_SETTINGS] || {};
      const enable = values.proxyenable ? Buffer.from(values.proxyenable.data).readUInt32LE(0) : 0;
      const server = values.proxyserver ? Buffer.from(values.proxyserver.data).toString('utf16le').replace(/\0+$/, '') : '';
      return { enable, server };
    },
    // Another program takes the system proxy over.
    setSystemProxy(server) {
      const hive = JSON.parse(readFileSync(registry, 'utf8'));
      const dword = Buffer.alloc(4);
      dword.writeUInt32LE(1);
      hive[INTERNET_SETTINGS] = { ...hive[INTERNET_SETTINGS], proxyenable: { type: 4, data: [...dword] },
        proxyserver: { type: 1, data: [...Buffer.from(`${server}\0`, 'utf16le')] } };
      writeFileSync(`${registry}.tmp`, JSON.stringify(hive));
      renameSync(`${registry}.tmp`, registry);
    },
    // A second start hands over to this client (which shows its window) and ends.
    async secondStart() {
      const second = spawnClient([]);
      const done = new Promise((r) => second.once('exit', r));
      const timer = setTimeout(() => { try { process.kill(-second.pid, 'SIGKILL'); } catch { /* gone */ } }, 10000);
      await done;
      clearTimeout(timer);
      sessions.delete(second.pid);
    },
    async stop() {
      world.clients.delete(client);
      if (child.exitCode === null && child.signalCode === null) {
        killGroup('SIGTERM');
        const timer = setTimeout(() => killGroup('SIGKILL'), 5000);
        await ended;
        clearTimeout(timer);
      }
      // Whatever the client started in its session (the core) ends with it.
      killGroup('SIGKILL');
      sessions.delete(child.pid);
      rmSync(home, { recursive: true, force: true });
      rmSync(pipes, { recursive: true, force: true });
    },
  };
  world.clients.add(client);
  return client;
}

export function launchBrowser() {
  return chromium.launch({ executablePath: BROWSER, args: FLAGS, timeout: 30000 });
}

// A page of the client in a fresh browser context (its own cookie jar) with the given
// locale and window size, `init` (an init script or a list of them) run before the page's
// scripts; `errors` lists the page's console errors and uncaught exceptions.
export async function openClientPage(browser, client, { locale = 'en-GB', width = 1120, height = 720, init } = {}) {
  const context = await browser.newContext({ locale, viewport: { width, height }, reducedMotion: 'no-preference' });
  await context.addInitScript(recordToasts);
  for (const script of [init ?? []].flat()) await context.addInitScript(script);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  // Every file the page or the browser asks for is there, the favicon among them.
  page.on('console', (m) => {
    if (m.type() === 'error') page.errors.push(`${m.text()} ${m.location().url || ''}`);
  });
  // What the page sends over its connection to the client, in order: {op: 'listen', event}
  // and {op: 'invoke', name, args} among others.
  page.sent = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => {
    try {
      page.sent.push(JSON.parse(f.payload));
    } catch { /* not ours */ }
  }));
  page.invoked = (name) => page.sent.filter((f) => f.op === 'invoke' && f.name === name).map((f) => f.args);
  // A second or two on idle cores; a machine busy with other browsers and builds takes many times that.
  await page.goto(client.url, { waitUntil: 'load', timeout: 60000 });
  return page;
}

// An init script that notes what the map canvas draws: every frame starts by clearing it;
// `arcs`, `pills` and `texts` hold the discs ([x, y, radius]), the label pills ([x, y, width,
// height]) and the labels of the last frame, in the canvas's CSS pixels.
export function recordMap() {
  const P = CanvasRenderingContext2D.prototype;
  const rec = { frames: 0, arcs: [], pills: [], texts: [] };
  Object.defineProperty(window, '__map', { value: rec });
  const wrap = (name, note) => {
    const orig = P[name];
    P[name] = function wrapped(...args) {
      if (this.canvas && this.canvas.id === 'map') note(args);
      return orig.apply(this, args);
    };
  };
  wrap('clearRect', () => {
    rec.frames++;
    rec.arcs = [];
    rec.pills = [];
    rec.texts = [];
  });
  wrap('arc', (a) => rec.arcs.push([a[0], a[1], a[2]]));
  wrap('roundRect', (a) => rec.pills.push([a[0], a[1], a[2], a[3]]));
  wrap('fillText', (a) => rec.texts.push(String(a[0])));
}

// The page's current snapshot as the program sends it.
export const snapshotOf = (page) => page.evaluate(() => ombrelHost.invoke('get_state'));

export async function shoot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  // Animations settle first, so that a person sees the state and not a fade.
  await page.waitForTimeout(350);
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

// A text of the page's table in the given language, its placeholders filled.
export const text = (page, lang, key, vars = {}) => page.evaluate(([l, k, v]) =>
  I18N[l][k].replace(/\{(\w+)\}/g, (m, name) => (name in v ? String(v[name]) : m)), [lang, key, vars]);

// Every text the page's toast shows, in order (window.__toasts): a toast stays for about 3 s,
// which a busy machine can let pass between two looks of a test.
function recordToasts() {
  window.__toasts = [];
  document.addEventListener('DOMContentLoaded', () => {
    const el = document.querySelector('#toast');
    if (!el) return;
    new MutationObserver(() => {
      if (el.classList.contains('show')) window.__toasts.push(el.textContent.trim());
    }).observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
  });
}

// Waits until the toast has shown `expected` since the last toast this found; that one and
// the ones before it are taken.
export async function toastShows(page, expected, ms = 10000) {
  let shown = [];
  await until(async () => {
    shown = await page.evaluate((e) => {
      const all = window.__toasts.slice();
      const at = all.indexOf(e);
      if (at >= 0) window.__toasts.splice(0, at + 1);
      return all;
    }, expected);
    return shown.includes(expected);
  }, `the toast "${expected}"`, { ms, detail: () => `shown: ${JSON.stringify(shown)}` });
}

// Adds the world's subscription through the onboarding form and waits for the main screen.
export async function addSubscription(page, world) {
  await until(() => page.locator('#onb').isVisible(), 'onboarding');
  await page.fill('#subInput', world.link());
  await page.click('.addbtn');
  await until(() => page.locator('#main').isVisible(), 'the main screen', { ms: 30000 });
}

// Sets the language through the page's own switch in the settings drawer and waits for it.
export async function switchLanguage(page, lang) {
  await page.evaluate((l) => document.querySelector(`#langSeg [data-lang="${l}"]`).click(), lang);
  await until(async () => (await page.locator('html').getAttribute('lang')) === lang, `the page in "${lang}"`);
}

// Hooks that give a test file one client on its main screen, in English, and end it all
// afterwards: `env.world`, `env.browser`, `env.client`, `env.page` once the hooks have run.
// `prepare(world)` runs before the client starts; `init` is the page's init script;
// `ready(env)` is called once all is up; `client` holds the client's start options.
export function withMainScreen({ prepare, init, ready, client = {} } = {}) {
  const env = {};
  before(async () => {
    env.world = await startWorld();
    if (prepare) prepare(env.world);
    env.browser = await launchBrowser();
    env.client = await env.world.startClient({ settings: { lang: 'en' }, ...client });
    env.page = await openClientPage(env.browser, env.client, { init });
    await addSubscription(env.page, env.world);
    if (ready) ready(env);
  });
  after(async () => {
    await env.browser?.close();
    await env.world?.stop();
  });
  return env;
}
