// Stages the complete page folder: usage `node stage_ui.mjs <repo-root> <out-dir>`.
// Copies the page's own files from ui/ into the output folder, replacing what was there, so
// that the asset table is generated from one folder holding every file the page serves.
import { cpSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';

const [root, out] = process.argv.slice(2);
if (!root || !out) {
  console.error('usage: stage_ui.mjs <repo-root> <out-dir>');
  process.exit(2);
}
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
cpSync(join(root, 'ui'), out, { recursive: true });
