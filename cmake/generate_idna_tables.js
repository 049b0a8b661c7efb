#!/usr/bin/env node
// Writes the C++ tables behind src/url/idna.cpp from two pinned sources of one Unicode
// version: the npm package tr46 (the IDNA mapping table and the character sets that the
// joiner and bidi rules need) and Debian's unicode-data (canonical decompositions, combining
// classes and composition exclusions for NFC, which tr46 leaves to JavaScript's normalize()).
//
//   node generate_idna_tables.js <tr46 folder> <unicode-data folder> <output .cpp>
//
// The URL Standard's settings are applied here, once: Transitional_Processing=false (a
// deviation character is valid) and UseSTD3ASCIIRules=false (the two "STD3" statuses count
// as valid and mapped).
"use strict";

const fs = require("fs");
const path = require("path");

const [tr46Dir, ucdDir, outFile] = process.argv.slice(2);
if (!outFile) {
  console.error("usage: generate_idna_tables.js <tr46 folder> <unicode-data folder> <output>");
  process.exit(2);
}

function fail(message) {
  console.error(`generate_idna_tables: ${message}`);
  process.exit(1);
}

const MAX_CP = 0x10ffff;
const isSurrogate = (cp) => cp >= 0xd800 && cp <= 0xdfff;

// Both sources must describe the same Unicode version, or NFC and the mapping would disagree
// about the newest characters.
const tr46Package = JSON.parse(fs.readFileSync(path.join(tr46Dir, "package.json"), "utf8"));
const normProps = fs.readFileSync(path.join(ucdDir, "DerivedNormalizationProps.txt"), "utf8");
const ucdVersion = (normProps.match(/^# DerivedNormalizationProps-(\d+\.\d+\.\d+)\.txt/) || [])[1];
if (!ucdVersion || ucdVersion !== tr46Package.unicodeVersion) {
  fail(`tr46 ${tr46Package.version} has Unicode ${tr46Package.unicodeVersion}, ` +
       `the Unicode data has ${ucdVersion}; pin matching versions`);
}

// ---- The mapping table -------------------------------------------------------------------

// tr46's status numbers (lib/statusMapping.js).
const TR46 = { mapped: 1, valid: 2, disallowed: 3, std3Valid: 4, std3Mapped: 5, deviation: 6,
               ignored: 7 };
// Ours, as src/url/idna_tables.h declares them.
const STATUS = { valid: 0, mapped: 1, ignored: 2, disallowed: 3 };

const mappingTable = JSON.parse(fs.readFileSync(path.join(tr46Dir, "lib/mappingTable.json"), "utf8"));
const ranges = [];  // {first, last, status, mapping: [cp...] }
for (const entry of mappingTable) {
  const [first, last] = Array.isArray(entry[0]) ? entry[0] : [entry[0], entry[0]];
  let status;
  let mapping = [];
  switch (entry[1]) {
    case TR46.valid: case TR46.std3Valid: case TR46.deviation: status = STATUS.valid; break;
    case TR46.mapped: case TR46.std3Mapped:
      status = STATUS.mapped;
      mapping = Array.from(entry[2] || "", (ch) => ch.codePointAt(0));
      break;
    case TR46.ignored: status = STATUS.ignored; break;
    case TR46.disallowed: status = STATUS.disallowed; break;
    default: fail(`unknown status ${entry[1]} at U+${first.toString(16)}`);
  }
  ranges.push({ first, last, status, mapping });
}
for (let i = 0; i < ranges.length; ++i) {
  const expectedFirst = i === 0 ? 0 : ranges[i - 1].last + 1;
  if (ranges[i].first !== expectedFirst) fail(`mapping table gap at U+${expectedFirst.toString(16)}`);
}
if (ranges[ranges.length - 1].last !== MAX_CP) fail("mapping table does not reach U+10FFFF");

// Neighbours with the same status and no mapping become one range; a mapped range keeps its
// one mapping for every code point in it.
const merged = [];
for (const r of ranges) {
  const prev = merged[merged.length - 1];
  if (prev && prev.status === r.status && r.status !== STATUS.mapped) prev.last = r.last;
  else merged.push({ ...r });
}
const mappingPool = [];
const poolIndex = new Map();
for (const r of merged) {
  if (r.status !== STATUS.mapped) { r.offset = 0; continue; }
  const key = r.mapping.join(",");
  if (!poolIndex.has(key)) {
    poolIndex.set(key, mappingPool.length);
    mappingPool.push(...r.mapping);
  }
  r.offset = poolIndex.get(key);
  if (r.mapping.length > 255) fail("mapping longer than 255 code points");
}
if (mappingPool.length > 0xffff) fail("mapping pool does not fit 16-bit offsets");

// ---- Character sets from tr46's regular expressions -----------------------------------------

const regexes = require(path.resolve(tr46Dir, "lib/regexes.js"));

// The bracketed classes of a regular expression's source, in order.
function classesOf(regex) {
  return regex.source.match(/\[(?:\\.|[^\]\\])*\]/g) || [];
}
function expectShape(name, shape) {
  const actual = regexes[name].source.replace(/\[(?:\\.|[^\]\\])*\]/g, "[]");
  if (actual !== shape) fail(`tr46's ${name} has the shape ${actual}, expected ${shape}`);
}
expectShape("combiningMarks", "[]");
expectShape("combiningClassVirama", "[]");
expectShape("validZWNJ", "[][]*\\u200C[]*[]");
expectShape("bidiDomain", "[]");
expectShape("bidiS1LTR", "[]");
expectShape("bidiS1RTL", "[]");
expectShape("bidiS2", "^[]*$");
expectShape("bidiS3", "[][]*$");
expectShape("bidiS4EN", "[]");
expectShape("bidiS4AN", "[]");
expectShape("bidiS5", "^[]*$");
expectShape("bidiS6", "[][]*$");

// Every code point tested against one class: a Uint8Array of membership.
function membership(cls) {
  const re = new RegExp(`^${cls}$`, "u");
  const set = new Uint8Array(MAX_CP + 1);
  for (let cp = 0; cp <= MAX_CP; ++cp) {
    if (!isSurrogate(cp) && re.test(String.fromCodePoint(cp))) set[cp] = 1;
  }
  return set;
}
const [zwnjBefore, zwnjTransparent, , zwnjAfter] = classesOf(regexes.validZWNJ);
const sets = {
  mark: membership(classesOf(regexes.combiningMarks)[0]),
  virama: membership(classesOf(regexes.combiningClassVirama)[0]),
  joinLeftOrDual: membership(zwnjBefore),
  joinTransparent: membership(zwnjTransparent),
  joinRightOrDual: membership(zwnjAfter),
};
if (classesOf(regexes.validZWNJ)[2] !== zwnjTransparent) fail("validZWNJ: two transparent classes differ");

// Bidi classes, as far as the six rules tell them apart.
const L = membership(classesOf(regexes.bidiS1LTR)[0]);
const RAL = membership(classesOf(regexes.bidiS1RTL)[0]);
const EN = membership(classesOf(regexes.bidiS4EN)[0]);
const AN = membership(classesOf(regexes.bidiS4AN)[0]);
const NSM = membership(classesOf(regexes.bidiS3)[1]);
const rtlAllowed = membership(classesOf(regexes.bidiS2)[0]);
const ltrAllowed = membership(classesOf(regexes.bidiS5)[0]);
const rtlEnd = membership(classesOf(regexes.bidiS3)[0]);
const ltrEnd = membership(classesOf(regexes.bidiS6)[0]);
const bidiDomain = membership(classesOf(regexes.bidiDomain)[0]);
if (classesOf(regexes.bidiS6)[1] !== classesOf(regexes.bidiS3)[1]) fail("bidi: NSM classes differ");

// Ours, as src/url/idna_tables.h declares them. Neutral stands for ES, CS, ET, ON and BN,
// which the rules treat alike; Other for every class that no label may hold.
const BIDI = { other: 0, L: 1, RAL: 2, EN: 3, AN: 4, NSM: 5, neutral: 6 };
const bidi = new Uint8Array(MAX_CP + 1);
for (let cp = 0; cp <= MAX_CP; ++cp) {
  const kinds = [];
  if (L[cp]) kinds.push(BIDI.L);
  if (RAL[cp]) kinds.push(BIDI.RAL);
  if (EN[cp]) kinds.push(BIDI.EN);
  if (AN[cp]) kinds.push(BIDI.AN);
  if (NSM[cp]) kinds.push(BIDI.NSM);
  if (kinds.length > 1) fail(`U+${cp.toString(16)} has two bidi classes`);
  let kind = kinds.length ? kinds[0] : BIDI.other;
  if (kind === BIDI.other && rtlAllowed[cp]) kind = BIDI.neutral;
  bidi[cp] = kind;
  // The derived classes must reproduce every set tr46 states.
  const k = kind;
  const agree =
      (rtlAllowed[cp] === 1) === [BIDI.RAL, BIDI.AN, BIDI.EN, BIDI.neutral, BIDI.NSM].includes(k) &&
      (ltrAllowed[cp] === 1) === [BIDI.L, BIDI.EN, BIDI.neutral, BIDI.NSM].includes(k) &&
      (rtlEnd[cp] === 1) === [BIDI.RAL, BIDI.EN, BIDI.AN].includes(k) &&
      (ltrEnd[cp] === 1) === [BIDI.L, BIDI.EN].includes(k) &&
      (bidiDomain[cp] === 1) === [BIDI.RAL, BIDI.AN].includes(k);
  if (!agree) fail(`bidi sets disagree at U+${cp.toString(16)}`);
}

// ---- Normalization data ------------------------------------------------------------------

const ccc = new Uint8Array(MAX_CP + 1);
const decompositions = [];  // {cp, parts}
for (const line of fs.readFileSync(path.join(ucdDir, "UnicodeData.txt"), "utf8").split("\n")) {
  if (!line) continue;
  const f = line.split(";");
  const cp = parseInt(f[0], 16);
  ccc[cp] = parseInt(f[3], 10);
  if (f[5] && !f[5].startsWith("<")) {
    decompositions.push({ cp, parts: f[5].split(" ").map((h) => parseInt(h, 16)) });
  }
}
const exclusions = new Set();
for (const line of normProps.split("\n")) {
  const m = line.match(/^([0-9A-F]+)(?:\.\.([0-9A-F]+))?\s*;\s*Full_Composition_Exclusion\b/);
  if (!m) continue;
  const first = parseInt(m[1], 16);
  const last = m[2] ? parseInt(m[2], 16) : first;
  for (let cp = first; cp <= last; ++cp) exclusions.add(cp);
}
const compositions = [];
const decompositionPool = [];
for (const d of decompositions) {
  d.offset = decompositionPool.length;
  decompositionPool.push(...d.parts);
  if (d.parts.length === 2 && !exclusions.has(d.cp)) {
    compositions.push({ first: d.parts[0], second: d.parts[1], composite: d.cp });
  }
}
compositions.sort((a, b) => a.first - b.first || a.second - b.second);

// ---- Output -------------------------------------------------------------------------------

// Runs of equal values in a per-code-point array, as [first, last, value] with value != 0.
function runs(values) {
  const out = [];
  let start = -1;
  for (let cp = 0; cp <= MAX_CP + 1; ++cp) {
    const v = cp <= MAX_CP ? values[cp] : 0;
    if (start >= 0 && (cp > MAX_CP || v !== values[start])) {
      if (values[start] !== 0) out.push([start, cp - 1, values[start]]);
      start = -1;
    }
    if (start < 0 && cp <= MAX_CP) start = cp;
  }
  return out;
}
const hex = (n) => `0x${n.toString(16).toUpperCase()}`;
function rows(items, format, perLine = 4) {
  const lines = [];
  for (let i = 0; i < items.length; i += perLine) {
    lines.push("    " + items.slice(i, i + perLine).map(format).join(" "));
  }
  return lines.join("\n");
}
function rangeArray(name, values) {
  const r = runs(values);
  return `const CodePointRange ${name}[] = {\n${rows(r, ([a, b]) => `{${hex(a)}, ${hex(b)}},`)}\n};\n` +
         `const std::size_t ${name}_size = ${r.length};\n`;
}
function valueArray(name, values) {
  const r = runs(values);
  return `const CodePointValue ${name}[] = {\n${rows(r, ([a, b, v]) => `{${hex(a)}, ${hex(b)}, ${v}},`, 3)}\n};\n` +
         `const std::size_t ${name}_size = ${r.length};\n`;
}

const out = [];
out.push(`// Generated by cmake/generate_idna_tables.js from tr46 ${tr46Package.version} and the Unicode ` +
         `${ucdVersion} data. Do not edit.`);
out.push('#include "url/idna_tables.h"\n');
out.push('namespace ombrel::url::idna_tables {\n');
out.push(`const MappingRange mapping[] = {\n${rows(merged, (r) =>
    `{${hex(r.first)}, ${r.offset}, ${r.mapping.length}, ${r.status}},`, 3)}\n};`);
out.push(`const std::size_t mapping_size = ${merged.length};\n`);
out.push(`const char32_t mapping_pool[] = {\n${rows(mappingPool, (c) => `${hex(c)},`, 10)}\n};\n`);
out.push(rangeArray("marks", sets.mark));
out.push(rangeArray("viramas", sets.virama));
out.push(rangeArray("joining_left_or_dual", sets.joinLeftOrDual));
out.push(rangeArray("joining_transparent", sets.joinTransparent));
out.push(rangeArray("joining_right_or_dual", sets.joinRightOrDual));
out.push(valueArray("bidi_classes", bidi));
out.push(valueArray("combining_classes", ccc));
out.push(`const Decomposition decompositions[] = {\n${rows(decompositions, (d) =>
    `{${hex(d.cp)}, ${d.offset}, ${d.parts.length}},`)}\n};`);
out.push(`const std::size_t decompositions_size = ${decompositions.length};\n`);
out.push(`const char32_t decomposition_pool[] = {\n${rows(decompositionPool, (c) => `${hex(c)},`, 10)}\n};\n`);
out.push(`const Composition compositions[] = {\n${rows(compositions, (c) =>
    `{${hex(c.first)}, ${hex(c.second)}, ${hex(c.composite)}},`, 3)}\n};`);
out.push(`const std::size_t compositions_size = ${compositions.length};\n`);
out.push('}  // namespace ombrel::url::idna_tables\n');

fs.mkdirSync(path.dirname(outFile), { recursive: true });
fs.writeFileSync(outFile, out.join("\n"));
