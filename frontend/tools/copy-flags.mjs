// Copies the flag images of the locale picker from the flag-icons package into
// assets/flags/, named by upper-case region code (DE.svg, GB-ENG.svg), where the
// asset packer picks them up. Run by scripts/install-deps after `npm ci`.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const source = path.join(frontend, 'node_modules', 'flag-icons', 'flags', '4x3');
const target = path.join(frontend, 'assets', 'flags');

if (!fs.existsSync(source)) {
  console.error(`flag images not found in ${source}: run npm ci in ${frontend}`);
  process.exit(1);
}
fs.mkdirSync(target, { recursive: true });
const wanted = new Set();
for (const name of fs.readdirSync(source)) {
  if (!name.endsWith('.svg')) continue;
  const out = `${name.slice(0, -4).toUpperCase()}.svg`;
  wanted.add(out);
  const from = path.join(source, name);
  const to = path.join(target, out);
  const current = fs.existsSync(to) ? fs.readFileSync(to) : null;
  const next = fs.readFileSync(from);
  if (!current || !current.equals(next)) fs.writeFileSync(to, next);
}
for (const name of fs.readdirSync(target)) {
  if (!wanted.has(name)) fs.rmSync(path.join(target, name));
}
