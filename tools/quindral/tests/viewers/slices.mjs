// The slices (name, start, depth) of each thread as the trace itself has
// them, read from `quindral dump`: an exit closes the innermost open scope of
// its name on its thread, as the reader does.
import { execFileSync } from 'node:child_process';

export function traceSlices(quindral, trace) {
  const dump = execFileSync(quindral, ['dump', trace], { maxBuffer: 1 << 30 }).toString();
  const stacks = new Map();
  const slices = new Map();
  // The dump names events by text; the synthetic traces give each id a
  // name of its own, so an exit closes the innermost scope of its name.
  const line = /(enter|exit ) t=(-?\d+) tid=(\d+) (?:\("[^"]*"\) )?cpu=\S+ (?:"((?:[^"\\]|\\.)*)"|(<unknown [^>]*>))/;
  for (const text of dump.split('\n')) {
    const m = line.exec(text);
    if (!m) continue;
    const [, kind, time, tid, known, unknown] = m;
    const id = known ?? unknown;
    if (!stacks.has(tid)) { stacks.set(tid, []); slices.set(tid, []); }
    const stack = stacks.get(tid);
    if (kind === 'enter') {
      const slice = { name: known ?? unknown, start: Number(time), depth: stack.length };
      stack.push({ id, slice });
      slices.get(tid).push(slice);
    } else {
      let at = stack.length - 1;
      while (at >= 0 && stack[at].id !== id) --at;
      if (at >= 0) stack.length = at;
    }
  }
  return slices;
}

// Compares per-thread slice lists; returns a list of differences, empty when
// they agree. With `fromZero`, the viewer counts each thread's time from its
// first slice, and so are the trace's slices compared.
export function compareSlices(expected, actual, viewer, fromZero = false) {
  const problems = [];
  const sorted = (list) => {
    const origin = fromZero ? Math.min(...list.map((s) => s.start)) : 0;
    return list.map((s) => ({ ...s, start: s.start - origin }))
      .sort((x, y) => x.start - y.start || x.depth - y.depth || (x.name < y.name ? -1 : x.name > y.name))
      .map((s) => `${s.start} ${s.depth} ${s.name}`);
  };
  for (const [tid, want] of expected) {
    const got = actual.get(tid) ?? [];
    const a = sorted(want), b = sorted(got);
    if (a.length !== b.length) problems.push(`${viewer}: thread ${tid}: ${b.length} slices, the trace has ${a.length}`);
    for (let i = 0; i < Math.min(a.length, b.length); ++i)
      if (a[i] !== b[i]) { problems.push(`${viewer}: thread ${tid}: "${b[i]}" where the trace has "${a[i]}" (start depth name)`); break; }
  }
  for (const tid of actual.keys())
    if (!expected.has(tid)) problems.push(`${viewer}: thread ${tid} is not in the trace`);
  return problems;
}
