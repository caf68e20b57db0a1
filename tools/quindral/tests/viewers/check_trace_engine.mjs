// Loads a JSON export into the DevTools Performance panel's trace engine, in
// Node, and checks that it nests every scope as the trace does.
//   node check_trace_engine.mjs QUINDRAL TRACE EXPORT.json
import fs from 'node:fs';
import * as Trace from '@paulirish/trace_engine';
import { traceSlices, compareSlices } from './slices.mjs';

const [quindral, trace, exported] = process.argv.slice(2);
const complaints = [];
const originalError = console.error;
console.error = (...args) => complaints.push(args.join(' '));
globalThis.DOMRect ??= class DOMRect { constructor(x = 0, y = 0, w = 0, h = 0) { Object.assign(this, { x, y, width: w, height: h }); } };

const events = JSON.parse(fs.readFileSync(exported, 'utf8')).traceEvents;
const started = Date.now();
const model = Trace.TraceModel.Model.createWithAllHandlers();
await model.parse(events);
const parseSeconds = (Date.now() - started) / 1000;
const parsed = model.parsedTrace();
console.error = originalError;

const actual = new Map();
for (const [, proc] of (parsed.data ?? parsed).Renderer.processes)
  for (const [tid, thread] of proc.threads) {
    const list = [];
    const walk = (node) => {
      const e = node.entry;
      if (e.ph === 'X') list.push({ name: e.name, start: Math.floor(e.ts + 1e-6), depth: node.depth });
      for (const child of node.children) walk(child);
    };
    for (const root of thread.tree?.roots ?? []) walk(root);
    if (list.length) actual.set(String(tid), list);
  }
const problems = compareSlices(traceSlices(quindral, trace), actual, 'trace engine');
const nesting = complaints.filter((c) => /mismatch|shallower|truncate/i.test(c));
let slices = 0;
for (const list of actual.values()) slices += list.length;
console.log(`trace engine: parsed in ${parseSeconds.toFixed(1)} s, ${slices} slices on ${actual.size} threads, ${nesting.length} nesting complaints`);
for (const p of [...nesting.slice(0, 5), ...problems.slice(0, 10)]) console.log('  ' + p);
process.exit(nesting.length || problems.length || slices === 0 ? 1 : 0);
