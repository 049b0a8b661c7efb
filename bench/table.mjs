#!/usr/bin/env node
// The closing table of scripts/bench: every figure with its goal and the ratio of the figure
// to its goal (1 or less meets it); a benchmark that states no goal shows its time alone.
//
//   node bench/table.mjs PROGRAM_JSON [PAGE_JSON]
//
// PROGRAM_JSON is Google Benchmark's JSON output of the program's benchmarks, PAGE_JSON the
// page benchmark's figures (page_bench.mjs --json). A goal is a fixed number or a multiple of
// another figure of the same run (a start "should add little" to the core's own start). A
// goal whose benchmark did not run (filtered out, or failed) shows as "missing".
//
// The ratio of a figure to a multiple of another comes from a benchmark that measures the two
// side by side (bench/side_by_side.h): the figures of separate benchmarks, timed minutes apart
// on a machine whose speed drifts by half in that time, would compare the machine's moments.
// The value and goal columns still show the separate benchmarks' figures.
import fs from 'node:fs';

// The goals, as the benchmarks' own headers state them. `figure` is "time" (the benchmark's
// real time per iteration, in ms), "cpu" (its processor time per iteration, in ms) or the
// name of one of its counters. A goal that is `factor` times another figure (`of`) names in
// `side_by_side` the benchmark that measures the two together and its counter of this figure
// over the other: "a_over_b", or "b_over_a" where the row reads the pair the other way.
const GOALS = [
  { bench: 'BM_HostOfMarks/8192', figure: 'time', goal: 10, unit: 'ms' },
  // Bytes per second about the same at sixteen times the length: n log n at most.
  { bench: 'BM_HostOfMarks/131072', figure: 'time', of: ['BM_HostOfMarks/8192', 'time'], factor: 16 * 17 / 13, unit: 'ms',
    side_by_side: ['BM_HostOfMarksLongVsShort/131072/8192', 'a_over_b'] },
  { bench: 'BM_HostOfPunycode/8192', figure: 'time', goal: 10, unit: 'ms' },
  { bench: 'BM_HostOfPunycode/131072', figure: 'time', of: ['BM_HostOfPunycode/8192', 'time'], factor: 16 * 17 / 13, unit: 'ms',
    side_by_side: ['BM_HostOfPunycodeLongVsShort/131072/8192', 'a_over_b'] },
  // Single-threaded work compared with single-threaded work: their processor times, which a
  // loaded machine disturbs less than their wall-clock times.
  { bench: 'BM_SubscriptionBodyToServers/1000', figure: 'cpu', of: ['BM_NlohmannParse/1000', 'cpu'], factor: 0.5, unit: 'ms',
    side_by_side: ['BM_SubscriptionBodyToServersVsNlohmannParse/1000', 'a_over_b'] },
  { bench: 'BM_SubscriptionBodyToServers/1000', figure: 'peak_x_body', goal: 2, unit: '' },
  // Linear: the cost per configuration at 10,000 within 20 % of that at 100, either way.
  { bench: 'BM_SubscriptionBodyToServers/10000', figure: 'us_per_config', of: ['BM_SubscriptionBodyToServers/100', 'us_per_config'], factor: 1.2, unit: 'us',
    side_by_side: ['BM_SubscriptionBodyToServersLargeVsSmall/10000/100', 'a_over_b'] },
  { bench: 'BM_SubscriptionBodyToServers/100', figure: 'us_per_config', of: ['BM_SubscriptionBodyToServers/10000', 'us_per_config'], factor: 1.2, unit: 'us',
    side_by_side: ['BM_SubscriptionBodyToServersLargeVsSmall/10000/100', 'b_over_a'] },
  // The peaks are bytes counted, not timed: the same from one run to the next, so the two
  // figures compare as they are.
  { bench: 'BM_SubscriptionBodyToServers/10000', figure: 'KB_per_config', of: ['BM_SubscriptionBodyToServers/100', 'KB_per_config'], factor: 1.2, unit: 'KB' },
  { bench: 'BM_SubscriptionBodyToServers/100', figure: 'KB_per_config', of: ['BM_SubscriptionBodyToServers/10000', 'KB_per_config'], factor: 1.2, unit: 'KB' },
  { bench: 'BM_CoreStartUntilSocksAccepts', figure: 'time', of: ['BM_CoreOwnStart', 'time'], factor: 1.25, unit: 'ms',
    side_by_side: ['BM_CoreStartVsCoreOwnStart', 'a_over_b'] },
  { bench: 'BM_ConnectProxyMode', figure: 'x_core_probe', goal: 1.5, unit: '' },
  { bench: 'BM_ClientStartToFirstSnapshot', figure: 'time', goal: 200, unit: 'ms' },
  { bench: 'BM_ClientIdleMemoryWith1000Servers', figure: 'rss_MB', goal: 25, unit: 'MB' },
  // Calls the page sends together against a call alone, as ratios measured in one run.
  { bench: 'BM_PageCallsTogether', figure: 'second_of_two_x_alone', goal: 2, unit: '' },
  { bench: 'BM_PageCallsTogether', figure: 'third_of_three_x_alone', goal: 2, unit: '' },
  { bench: 'BM_TrayMemory', figure: 'rss_MB', goal: 30, unit: 'MB' },
  { bench: 'BM_WindowShowToPainted', figure: 'time', goal: 1000, unit: 'ms' },
  { bench: 'BM_LatencyPass200Servers', figure: 'ratio_to_ideal', goal: 1.2, unit: '' },
  { bench: 'BM_LatencyPass200Servers', figure: 'worst_deviation_%', goal: 10, unit: '%' },
];

const TO_MS = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };

function programFigures(file) {
  const out = new Map();
  if (!file || !fs.existsSync(file)) return out;
  let doc;
  try {
    doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return out;
  }
  for (const b of doc.benchmarks || []) {
    // A benchmark run several times counts with its median.
    if (b.error_occurred || (b.run_type === 'aggregate' && b.aggregate_name !== 'median')) continue;
    // "BM_X/iterations:20" and "BM_X/8192/iterations:1" name the benchmark without the count.
    const name = (b.run_type === 'aggregate' ? b.run_name : b.name)
      .replace(/\/(iterations|repeats|repetitions|threads):\d+/g, '').replace(/\/(real_time|manual_time)$/, '');
    const figures = { time: b.real_time * (TO_MS[b.time_unit] ?? 1), cpu: b.cpu_time * (TO_MS[b.time_unit] ?? 1) };
    for (const [k, v] of Object.entries(b)) if (typeof v === 'number' && !(k in figures)) figures[k] = v;
    out.set(name, figures);
  }
  return out;
}

function pageFigures(file) {
  if (!file || !fs.existsSync(file)) return [];
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return [];
  }
}

const format = (v) => (Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 1 ? v.toFixed(2) : v.toPrecision(3));
const withUnit = (v, unit) => (unit ? `${format(v)} ${unit}` : format(v));

const program = programFigures(process.argv[2]);
const figure = (pair) => (pair ? program.get(pair[0])?.[pair[1]] : undefined);
const rows = [];
let sideBySide = false;
for (const g of GOALS) {
  const label = g.figure === 'time' ? g.bench : `${g.bench} ${g.figure}`;
  const value = figure([g.bench, g.figure]);
  const base = figure(g.of);
  const goal = g.of ? (base === undefined ? undefined : base * g.factor) : g.goal;
  const goalText = goal === undefined ? 'missing' : withUnit(goal, g.unit) + (g.of ? ` (${format(g.factor)} x ${g.of[0]})` : '');
  const paired = figure(g.side_by_side);
  const ratio = g.side_by_side ? (paired === undefined ? undefined : paired / g.factor)
    : value === undefined || goal === undefined ? undefined : value / goal;
  sideBySide ||= paired !== undefined;
  rows.push([label, value === undefined ? 'missing' : withUnit(value, g.unit), goalText, ratio === undefined ? '-' : format(ratio)]);
}
// The benchmarks that state no goal show their time all the same; those that only measure two
// figures side by side have no time of their own to show.
const withGoal = new Set(GOALS.flatMap((g) => [g.bench, ...(g.side_by_side ? [g.side_by_side[0]] : [])]));
for (const [name, figures] of program) {
  if (!withGoal.has(name)) rows.push([name, withUnit(figures.time, 'ms'), 'none', '-']);
}
for (const f of pageFigures(process.argv[3])) rows.push([f.name, withUnit(f.value, f.unit), withUnit(f.goal, f.unit), format(f.value / f.goal)]);

const head = ['figure', 'value', 'goal', 'ratio'];
const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (r) => r.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
console.log('');
console.log(line(head));
console.log(widths.map((w) => '-'.repeat(w)).join('  '));
for (const r of rows) {
  const over = r[3] !== '-' && Number(r[3]) > 1;
  const note = over ? '  over goal' : r[3] !== '-' ? '' : r[2] === 'none' ? '' : '  not measured';
  console.log(line(r) + note);
}
if (sideBySide) {
  console.log('');
  console.log('A goal that is a multiple of another figure: its ratio is the median over rounds that measure the two');
  console.log('side by side (the "Vs" benchmarks), not the quotient of the two columns; memory peaks compare as shown.');
}
