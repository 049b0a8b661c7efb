// The closing summary of scripts/test (scripts/lib/summarize.py) over the folders the test
// layers leave their results in: a layer that ran no test, such as one whose programs are
// missing, fails the run and is named in it. And the runner of the layers (scripts/lib/
// layers.sh) with stand-in layers: one that does not run to its end fails the run and is named.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const summarize = fileURLToPath(new URL('../../scripts/lib/summarize.py', import.meta.url));
const runner = fileURLToPath(new URL('../../scripts/lib/layers.sh', import.meta.url));

// A GoogleTest result file of so many passed, failed and skipped tests.
function gtest(passed, failed = 0, skipped = 0) {
  const cases = [
    ...Array.from({ length: passed }, () => ({ result: 'COMPLETED' })),
    ...Array.from({ length: failed }, () => ({ result: 'COMPLETED', failures: [{ failure: 'x' }] })),
    ...Array.from({ length: skipped }, () => ({ result: 'SKIPPED' })),
  ];
  return JSON.stringify({ testsuites: [{ testsuite: cases }] });
}

// The summary's lines and exit status over the layers' folders ({layer: {file: text}}) and
// the steps that failed.
function summary(layers, failedSteps = []) {
  const results = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-summary-'));
  try {
    for (const [layer, files] of Object.entries(layers)) {
      fs.mkdirSync(path.join(results, layer));
      for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(results, layer, name), text);
    }
    const run = spawnSync('python3', [summarize, results, ...failedSteps], { encoding: 'utf8' });
    return { status: run.status, lines: run.stdout.trim().split('\n'), stderr: run.stderr };
  } finally {
    fs.rmSync(results, { recursive: true, force: true });
  }
}

const host = { 'ombrel_unit_tests.json': gtest(3), 'ombrel_integration_tests.json': gtest(1, 0, 2) };
const page = { 'page-tests.tap': 'TAP version 13\n# pass 2\n# fail 0\n' };

test('a layer that ran no test fails the run and is named, beside layers that passed', () => {
  const cases = [
    {
      name: 'every layer ran its tests',
      layers: { 'host tests': host, 'page tests': page, 'windows tests': { 'wine-ombrel_win_tests.json': gtest(1) } },
      status: 0,
      lines: ['7 passed, 0 failed, 2 skipped'],
    },
    {
      name: "the Windows layer's programs are missing",
      layers: { 'host tests': host, 'page tests': page, 'windows tests': {} },
      status: 1,
      lines: ['!! windows tests: no test ran', '!! step failed: windows tests', '6 passed, 1 failed, 2 skipped'],
    },
    {
      name: 'every test of a layer was skipped',
      layers: { 'host tests': { 'ombrel_unit_tests.json': gtest(0, 0, 4) }, 'page tests': page },
      status: 1,
      lines: ['!! host tests: no test ran', '!! step failed: host tests', '2 passed, 1 failed, 4 skipped'],
    },
    {
      name: 'a layer that failed as a step and ran nothing is named once',
      layers: { 'host tests': host, 'end-to-end tests': { 'e2e-tests.tap': '# pass 0\n# fail 0\n' } },
      failedSteps: ['end-to-end tests'],
      status: 1,
      lines: ['!! end-to-end tests: no test ran', '!! step failed: end-to-end tests', '4 passed, 1 failed, 2 skipped'],
    },
  ];
  for (const c of cases) {
    const got = summary(c.layers, c.failedSteps);
    assert.deepEqual(got, { status: c.status, lines: c.lines, stderr: '' }, c.name);
  }
});

test('a layer that does not run to its end fails the run and is named in its last lines', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-layers-'));
  try {
    const passed = gtest(1).replaceAll("'", '');
    // Each stand-in layer is a script given its results folder, run through bash as
    // scripts/test runs its layers.
    const layers = {
      passes: `echo '${passed}' > "$1/r.json"`,
      'dies early': 'exit 3',
      killed: `echo '${passed}' > "$1/r.json"; kill -KILL $$`,
    };
    for (const [name, text] of Object.entries(layers)) fs.writeFileSync(path.join(dir, name), text);
    const script = [
      'set -uo pipefail',
      `source '${runner}'`,
      `layers_begin '${dir}/results' '${dir}/logs' passes 'dies early' 'missing script' killed 'not built'`,
      `layer_command() { layer=(bash '${dir}'/"$1" "$2"); }`,
      "layer_not_started 'not built' 'its build failed'",
      "run_layers passes 'dies early' 'missing script' killed",
      'summarize_layers',
    ].join('\n');
    const run = spawnSync('bash', ['-c', script], { encoding: 'utf8', env: { ...process.env, OMBREL_LAYERS: '2' }, timeout: 60_000 });
    const lines = run.stdout.trim().split('\n');
    const named = (prefix) => lines.filter((l) => l.startsWith(prefix)).map((l) => l.slice(prefix.length)).sort();
    assert.equal(run.status, 1, run.stdout + run.stderr);
    assert.equal(lines.at(-1), '2 passed, 4 failed');
    assert.deepEqual(named('!! step failed: '), ['dies early', 'killed', 'missing script', 'not built']);
    assert.deepEqual(named('!! ').filter((l) => l.endsWith(': no test ran')),
      ['dies early: no test ran', 'missing script: no test ran', 'not built: no test ran']);
    assert.ok(lines.includes('!! killed failed: exit status 137 (SIGKILL)'), run.stdout);
    assert.ok(!lines.some((l) => l.startsWith('!! passes')), run.stdout);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
