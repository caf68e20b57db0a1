// Scopes named like Chrome's own trace events must not break the DevTools
// trace engine. Writes a trace with one scope of every event name the pinned
// engine knows (nested in an outer scope) and a stray exit, exports it with
// quindral and loads the export: every scope must come out as a slice of
// its name (which may end in an invisible U+2060) and the stray exit must be
// shown on its thread.
//   node check_engine_names.mjs QUINDRAL WORK_FOLDER
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import * as Trace from '@paulirish/trace_engine';

const [quindral, work] = process.argv.slice(2);
globalThis.DOMRect ??= class DOMRect { constructor(x = 0, y = 0, w = 0, h = 0) { Object.assign(this, { x, y, width: w, height: h }); } };
const names = [...new Set(Object.values(Trace.Types.Events.Name))];

// The trace stream: name records ('n', id, length with the zero, text) and
// one buffer record ('b', byte count, 32-byte events).
const parts = [];
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
const all = ['outer', 'stray', ...names];
all.forEach((n, i) => { const text = Buffer.from(n + '\0'); parts.push(Buffer.from('n'), u32(i + 1), u32(text.length), text); });
const events = [];
const event = (time, id, type) => { const b = Buffer.alloc(32); b.writeInt32LE(time, 0); b.writeUInt32LE(7, 4); b.writeUInt32LE(id, 8); b.writeInt32LE(type, 12); events.push(b); };
event(0, 1, 0);
names.forEach((n, i) => { event(10 + 2 * i, i + 3, 0); event(11 + 2 * i, i + 3, 1); });
const last = 10 + 2 * names.length;
event(last, 2, 1);  // an exit with no enter: a stray exit
event(last + 1, 1, 1);
parts.push(Buffer.from('b'), u32(events.length * 32), ...events);
const trace = path.join(work, 'names.trace'), exported = path.join(work, 'names.json');
fs.writeFileSync(trace, Buffer.concat(parts));
execFileSync(quindral, ['export', trace, '-o', exported]);

const originalError = console.error, originalWarn = console.warn;
console.error = console.warn = () => {};
let found = new Map(), stray = false, failure = '';
try {
  const model = Trace.TraceModel.Model.createWithAllHandlers();
  await model.parse(JSON.parse(fs.readFileSync(exported, 'utf8')).traceEvents);
  const parsed = model.parsedTrace();
  for (const [, proc] of (parsed.data ?? parsed).Renderer.processes)
    for (const [, thread] of proc.threads) {
      const walk = (node) => {
        const name = node.entry.name.replace(/\u2060$/, '');
        if (node.entry.ph === 'X') found.set(name, (found.get(name) ?? 0) + 1);
        if (name === 'stray') stray = true;
        for (const child of node.children) walk(child);
      };
      for (const root of thread.tree?.roots ?? []) walk(root);
    }
} catch (e) {
  failure = String(e).split('\n')[0];
}
console.error = originalError; console.warn = originalWarn;
const missing = names.filter((n) => found.get(n) !== 1);
console.log(`trace engine: ${names.length - missing.length} of ${names.length} scopes named like its own events loaded, stray exit ${stray ? 'shown' : 'not shown'}${failure ? ', threw: ' + failure : ''}`);
if (missing.length) console.log('  missing: ' + missing.slice(0, 20).join(', '));
process.exit(failure || missing.length || !stray ? 1 : 0);
