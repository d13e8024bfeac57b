// Memory of a process and all its descendants, read from /proc (shared by the benchmarks).
import fs from 'node:fs';

function processTree(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* the process ended meanwhile */ }
  }
  const out = [];
  const stack = [root];
  while (stack.length) {
    const pid = stack.pop();
    out.push(pid);
    stack.push(...(children.get(pid) || []));
  }
  return out;
}

// Proportional set size of the process and all its descendants, in KiB.
export function treePssKiB(root) {
  let total = 0;
  for (const pid of processTree(root)) {
    try {
      const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch { /* ended */ }
  }
  return total;
}

// The same sum split by kind of page, in KiB: `pss`, and the proportional shares of
// anonymous (`anon`), file-backed (`file`) and shared-memory (`shmem`) pages. The
// file-backed share also moves when other programs map the same libraries.
export function treePssPartsKiB(root) {
  const total = { pss: 0, anon: 0, file: 0, shmem: 0 };
  const fields = { pss: 'Pss', anon: 'Pss_Anon', file: 'Pss_File', shmem: 'Pss_Shmem' };
  for (const pid of processTree(root)) {
    try {
      const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      for (const [key, field] of Object.entries(fields)) {
        const m = text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
        if (m) total[key] += Number(m[1]);
      }
    } catch { /* ended */ }
  }
  return total;
}

// The proportional share of anonymous pages of each descendant of the process (not
// the process itself), in KiB, by process id.
export function descendantsPssAnonKiB(root) {
  const found = new Map();
  for (const pid of processTree(root)) {
    if (pid === root) continue;
    try {
      const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss_Anon:\s+(\d+) kB/m);
      if (m) found.set(pid, Number(m[1]));
    } catch { /* ended */ }
  }
  return found;
}

// The web engine's shared-memory segments in the descendants of the process with at
// least `minKiB` resident (a decoded picture of a video frame's size is one): how
// many, and their resident KiB.
export function descendantsLargeEngineSegments(root, minKiB) {
  const found = { count: 0, kib: 0 };
  for (const pid of processTree(root)) {
    if (pid === root) continue;
    let engineSegment = false;
    try {
      for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
        const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
        if (head) {
          engineSegment = /\/dev\/shm\/\.org\.chromium\./.test(head[1]);
          continue;
        }
        const rss = engineSegment && line.match(/^Rss:\s+(\d+) kB/);
        if (rss && Number(rss[1]) >= minKiB) {
          found.count += 1;
          found.kib += Number(rss[1]);
        }
      }
    } catch { /* ended */ }
  }
  return found;
}

// Resident set size of the process and all its descendants, in KiB (pages shared
// among them count once per process).
export function treeRssKiB(root) {
  let total = 0;
  for (const pid of processTree(root)) {
    try {
      const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch { /* ended */ }
  }
  return total;
}
