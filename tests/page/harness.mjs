// Starts the real client without a window and opens its page in headless Chromium.
//   const client = await startClient();   // `ombrel --no-window` with a fresh data folder
//   const { browser, page } = await openPage(client.url);
//   ...; await browser.close(); await client.stop();
// The client program is $OMBREL_CLIENT (scripts/lib/page-tests sets it), else the host build.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const CLIENT = process.env.OMBREL_CLIENT || join(root, 'build', 'host', 'src', 'ombrel');
const BROWSER = process.env.OMBREL_TEST_BROWSER || '/usr/bin/chromium';
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export async function startClient({ timeoutMs = 15000 } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'ombrel-page-'));
  // Nothing leaves loopback: the update feed and the outside addresses lead to a port where
  // nothing listens.
  const nowhere = 'https://127.0.0.1:9/';
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), OMBREL_PIPE_DIR: home,
    OMBREL_REGISTRY_DIR: join(home, 'registry'), ProgramFiles: join(home, 'program-files'),
    OMBREL_UPDATE_URL: nowhere, OMBREL_CONNECTIVITY_URL: nowhere, OMBREL_IP_INFO_URL: nowhere,
    OMBREL_IP_INFO_FALLBACK_URL: nowhere };
  const child = spawn(CLIENT, ['--no-window'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no page line from the client: ' + stderr)), timeoutMs);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^page: (\S+)$/m.exec(out);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`client ended (${code}): ${stderr}`)); });
  });
  return {
    url,
    origin: new URL(url).origin,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await ended;
        clearTimeout(timer);
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function openPage(url, { before } = {}) {
  const browser = await chromium.launch({ executablePath: BROWSER, args: FLAGS, timeout: 30000 });
  const page = await browser.newPage();
  if (before) await before(page);
  await page.goto(url, { waitUntil: 'load', timeout: 15000 });
  return { browser, page };
}
