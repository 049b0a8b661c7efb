// The loopback world of the end-to-end journeys: the demo provider (a subscription of five
// servers on the real core, with their exits), the tunnel service in its foreground mode with
// the fake sing-box, the user's own system proxy in the registry's stand-in, and the page of
// the real client in headless Chromium. Every process started here ends at `cleanup()`, in
// the reverse order of its start, whatever the journey did.
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { dataDirOf, root, startRealClient, writeFirstSettings } from '../page/real_client.mjs';

const build = join(root, 'build', process.env.OMBREL_PRESET || 'host');
export const PROVIDER = join(build, 'tests', 'demo_provider');
export const SERVICE = join(build, 'service', 'ombrel-svc');
const FAKE_SING_BOX = join(build, 'fakes', 'fake_sing_box');
const CLIENT_CORE = join(build, 'src', 'xray');
const BROWSER = process.env.OMBREL_TEST_BROWSER || '/usr/bin/chromium';
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Polls `check` every 100 ms until it gives a truthy value, which it returns; throws with
// `what` after `ms`.
export async function until(what, check, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Ends a child (SIGTERM, SIGKILL after 10 s) unless it has ended; resolves once it has.
async function end(child, exited) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);
}

// The registry stand-in's file of HKEY_CURRENT_USER, and the user's proxy values in it.
const INTERNET_SETTINGS = 'software\\microsoft\\windows\\currentversion\\internet settings';
const utf16 = (text) => [...Buffer.from(`${text}\0`, 'utf16le')];
const dword = (n) => [n & 255, (n >> 8) & 255, (n >> 16) & 255, (n >>> 24) & 255];

// What a user behind a company proxy has: on, a server, a bypass list and a script address.
export const USER_PROXY = {
  proxyenable: { type: 4, data: dword(1) },
  proxyserver: { type: 1, data: utf16('proxy.corp.example:3128') },
  proxyoverride: { type: 1, data: utf16('*.corp.example;<local>') },
  autoconfigurl: { type: 1, data: utf16('http://wpad.corp.example/proxy.pac') },
};

export function writeUserProxy(home, values = USER_PROXY) {
  const dir = join(home, 'registry');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'HKCU.json'), JSON.stringify({ [INTERNET_SETTINGS]: values }));
}

export function readUserProxy(home) {
  const file = join(home, 'registry', 'HKCU.json');
  if (!existsSync(file)) return null;
  return JSON.parse(readFileSync(file, 'utf8'))[INTERNET_SETTINGS] ?? null;
}

// One journey's world. Use: const w = new World(); try { ... } finally { await w.cleanup(); }
export class World {
  constructor() {
    this.home = mkdtempSync(join(tmpdir(), 'ombrel-e2e-'));
    this.ends = [];
    this.client = null;
  }

  // The demo provider; its env lines go to every client started afterwards.
  async provider() {
    const child = spawn(PROVIDER, ['--client-core', CLIENT_CORE], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((r) => child.once('exit', r));
    this.ends.push(() => end(child, exited));
    const lines = createInterface({ input: child.stdout });
    const waiting = [];
    const provider = { env: {}, servers: [], link: null, stderr: () => stderr };
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the provider did not start: ${stderr}`)), 60000);
      exited.then((code) => { clearTimeout(timer); reject(new Error(`the provider ended (${code}): ${stderr}`)); });
      lines.on('line', (line) => {
        if (waiting.length && /^(ok|unknown) /.test(line)) { waiting.shift()(line); return; }
        const [kind, ...rest] = line.split(' ');
        const text = rest.join(' ');
        if (kind === 'env') {
          const eq = text.indexOf('=');
          provider.env[text.slice(0, eq)] = text.slice(eq + 1);
        } else if (kind === 'server') {
          provider.servers.push(text);
        } else if (kind === 'subscription:') {
          provider.link = text;
          clearTimeout(timer);
          resolve();
        }
      });
    });
    // "dark NAME": the server stops answering; resolves once the provider has done it.
    provider.command = (line) => new Promise((resolve, reject) => {
      waiting.push((answer) => (answer.startsWith('ok ') ? resolve() : reject(new Error(answer))));
      child.stdin.write(`${line}\n`);
    });
    this.providerEnv = provider.env;
    return provider;
  }

  // The tunnel service in its foreground mode, with the fake sing-box as its tunnel program,
  // listening in this world's pipe folder. Making the tunnel's adapter needs root: it runs in
  // a network namespace of its own. Null where that cannot run (not root, no unshare).
  async service() {
    if (process.getuid() !== 0 || !existsSync('/usr/bin/unshare')) return null;
    const programFiles = join(this.home, 'program-files');
    const install = join(programFiles, 'Ombrel', 'Service');
    mkdirSync(install, { recursive: true });
    copyFileSync(FAKE_SING_BOX, join(install, 'sing-box'));
    writeFileSync(join(install, 'fake-sing-box.control'), 'adapter=1\n');
    const child = spawn('/usr/bin/unshare', ['--net', '--', SERVICE, 'console'], {
      env: { ...process.env, ProgramFiles: programFiles, OMBREL_PIPE_DIR: this.home },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const exited = new Promise((r) => child.once('exit', r));
    this.ends.push(() => end(child, exited));
    await until('the service pipe', () => existsSync(join(this.home, 'ombrel-service')));
    const log = () => (existsSync(join(install, 'service.log')) ? readFileSync(join(install, 'service.log'), 'utf8') : '');
    // The programs the service has started as its tunnel, oldest first.
    const runs = () => (existsSync(join(install, 'fake-sing-box.runs'))
      ? readFileSync(join(install, 'fake-sing-box.runs'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      : []);
    return { log, runs, output: () => output, env: { ProgramFiles: programFiles } };
  }

  // The usual start of a journey: the provider, the service (null where it cannot run), the
  // user's own proxy when asked for (else none), the client and its page. Null when the journey cannot
  // run here (it needs the service, or the client answers no application commands yet): the
  // test is then marked skipped.
  async begin(t, { userProxy = false, needService = false } = {}) {
    const provider = await this.provider();
    const service = await this.service();
    if (needService && !service) {
      t.skip('the tunnel service needs root and unshare here');
      return null;
    }
    // The registry starts with the Internet Settings key, as every Windows has it.
    writeUserProxy(this.home, userProxy ? USER_PROXY : {});
    const { client, page } = await this.restart();
    if (!(await hasCommands(page))) {
      t.skip('the client answers no application commands yet');
      return null;
    }
    return { provider, service, client, page };
  }

  // A new client on the same home, with a page of its own.
  async restart() {
    const client = await this.startClient();
    const page = await this.openPage(client.url);
    return { client, page };
  }

  // The client, with the provider's addresses; ends with the world unless killed before.
  async startClient(env = {}) {
    // A first start gets local ports of its own; a later one finds its settings as it left them.
    if (!existsSync(join(dataDirOf(this.home), 'settings.json'))) await writeFirstSettings(dataDirOf(this.home));
    const client = await startRealClient({ home: this.home, env: { ...this.providerEnv, ...env } });
    this.ends.push(() => client.stop());
    this.client = client;
    return client;
  }

  // Headless Chromium on the client's page, with the page's errors collected.
  async openPage(url) {
    if (!this.browser) {
      this.browser = await chromium.launch({ executablePath: BROWSER, args: FLAGS, timeout: 30000 });
      this.ends.push(() => this.browser.close());
    }
    const page = await this.browser.newPage({ viewport: { width: 1120, height: 720 } });
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    await page.goto(url, { waitUntil: 'load', timeout: 15000 });
    return page;
  }

  async cleanup() {
    while (this.ends.length) {
      try {
        await this.ends.pop()();
      } catch {
        // The next process still has to end.
      }
    }
    rmSync(this.home, { recursive: true, force: true });
  }
}

// Whether the client answers the application's commands (a stand-in client answers only a
// few of its own).
export const hasCommands = (page) => page.evaluate(() => ombrelHost.invoke('get_state').then(() => true, () => false));

// What the page's host says now.
export const snapshot = (page) => page.evaluate(() => ombrelHost.invoke('get_state'));

// Waits until the snapshot satisfies `predicate`, and gives it.
export const untilSnapshot = (page, what, predicate, ms) => until(what, async () => {
  const s = await snapshot(page);
  return predicate(s) && s;
}, ms);

// The page's events of one name from now on, kept in the page: read them with `events(page, name)`.
export async function record(page, name) {
  await page.evaluate(async (n) => {
    window.__events = window.__events || {};
    window.__events[n] = [];
    await ombrelHost.listen(n, (e) => window.__events[n].push(e.payload));
  }, name);
}
export const events = (page, name) => page.evaluate((n) => window.__events[n], name);

// Pastes the link into the onboarding form and waits for the server list.
export async function onboard(page, link) {
  await page.waitForSelector('#subInput', { state: 'visible', timeout: 15000 });
  await page.fill('#subInput', link);
  await page.click('.addbtn');
  await page.waitForSelector('#list [data-key]', { timeout: 30000 });
}

// Fetches through the client's HTTP proxy port, as a browser set to the system proxy would.
export async function throughProxy(httpPort, url) {
  const { request } = await import('node:http');
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const req = request({ host: '127.0.0.1', port: httpPort, path: url, headers: { Host: target.host }, agent: false, timeout: 10000 }, (res) => {
      let bytes = 0;
      res.on('data', (d) => { bytes += d.length; });
      res.on('end', () => resolve({ status: res.statusCode, bytes }));
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    req.end();
  });
}
