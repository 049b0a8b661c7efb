// Starts the real client (`ombrel --no-window`, the host build) for the browser tests and the
// end-to-end journeys, and ends it.
//   const client = await startRealClient({ home, env });   // waits for its "page:" line
//   client.url; await client.kill('SIGKILL'); await client.stop();
// `home` is the client's whole world: HOME, its data folder (home/data), the registry's
// stand-in (home/registry), the service manager's (under home/state) and the folder of its
// pipes and sockets (home itself, where a service for it must listen too). A later start with the same home finds what the earlier
// one left. The program is $OMBREL_CLIENT (scripts/lib/page-tests sets it), else the host
// build's.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const CLIENT = process.env.OMBREL_CLIENT || join(root, 'build', 'host', 'src', 'ombrel');

// A loopback port on which nothing listens now.
export async function closedPort() {
  const server = createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The settings of a client's first start in the data folder `dataDir`: `settings` with local
// ports of its own, unless they name theirs. Clients of tests that run side by side (the other
// test files, another run on this machine) connect at the same time, and a core that came to
// share its port with another client's would answer that one's probes.
export async function writeFirstSettings(dataDir, settings = {}) {
  const socks = await closedPort();
  let http = await closedPort();
  while (http === socks) http = await closedPort();
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ socks_port: socks, http_port: http, ...settings }));
}

// The data folder of a client living in `home`.
export const dataDirOf = (home) => join(home, 'data', 'app.ombrel.client');

// The environment of a client living in `home`, with `env` on top. No display: the client
// makes no tray icon on the developer's desktop.
export function clientEnv(home, env = {}) {
  const out = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    OMBREL_PIPE_DIR: home,
    OMBREL_REGISTRY_DIR: join(home, 'registry'),
    ...env,
  };
  delete out.DISPLAY;
  delete out.WAYLAND_DISPLAY;
  return out;
}

export async function startRealClient({ home, env = {}, args = ['--no-window'], timeoutMs = 20000 }) {
  mkdirSync(join(home, 'data'), { recursive: true });
  const child = spawn(CLIENT, args, { env: clientEnv(home, env), stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.on('data', (d) => { stdout += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no page line from the client: ${stderr}`)), timeoutMs);
    const look = () => {
      const m = /^page: (\S+)$/m.exec(stdout);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    child.stdout.on('data', look);
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`client ended (${code ?? signal}): ${stderr}`));
    });
  });
  const running = () => child.exitCode === null && child.signalCode === null;
  return {
    url,
    origin: new URL(url).origin,
    pid: child.pid,
    stdout: () => stdout,
    stderr: () => stderr,
    exited,
    // Sends the signal and waits (at most 10 s) for the end.
    async kill(signal = 'SIGKILL') {
      if (!running()) return exited;
      child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      const end = await exited;
      clearTimeout(timer);
      return end;
    },
    // Ends it as the system would at log-off: SIGTERM, SIGKILL after 5 s.
    async stop() {
      if (!running()) return exited;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      const end = await exited;
      clearTimeout(timer);
      return end;
    },
  };
}
