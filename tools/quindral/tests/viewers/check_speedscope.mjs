// Loads a JSON export into speedscope in headless Chromium, has speedscope
// save what it imported (its own file format, Ctrl+S) and checks that it
// nests every scope as the trace does, without complaints.
//   node check_speedscope.mjs QUINDRAL TRACE EXPORT.json CHROMIUM
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import puppeteer from 'puppeteer-core';
import { traceSlices, compareSlices } from './slices.mjs';

const [quindral, trace, exported, chromium] = process.argv.slice(2);
const site = path.join(path.dirname(createRequire(import.meta.url).resolve('speedscope/package.json')), 'dist/release');

// Serves speedscope and the export from 127.0.0.1 only.
const server = http.createServer((req, res) => {
  const name = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  const file = name === '/export.json' ? exported : path.join(site, path.normalize(name).replace(/^(\.\.[/\\])+/, ''));
  fs.readFile(file, (err, data) => {
    if (err) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': file.endsWith('.js') ? 'text/javascript' : file.endsWith('.html') ? 'text/html' : 'application/octet-stream' });
    res.end(data);
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
});
let status = 1;
try {
  const page = await browser.newPage();
  const console_ = [];
  page.on('console', (m) => console_.push(m.text()));
  // Keep what speedscope saves instead of downloading it.
  await page.evaluateOnNewDocument(() => {
    const create = URL.createObjectURL.bind(URL);
    URL.createObjectURL = (blob) => { blob.text().then((t) => { window.__saved = t; }); return create(blob); };
    HTMLAnchorElement.prototype.click = function () {};
  });
  const started = Date.now();
  await page.goto(`${base}/index.html#profileURL=${encodeURIComponent(base + '/export.json')}`);
  await page.waitForFunction(() => document.title.endsWith('- speedscope'), { timeout: 240000, polling: 100 });
  const importSeconds = (Date.now() - started) / 1000;
  await page.keyboard.down('Control');
  await page.keyboard.press('s');
  await page.keyboard.up('Control');
  await page.waitForFunction(() => window.__saved !== undefined, { timeout: 240000, polling: 100 });
  const saved = JSON.parse(await page.evaluate(() => window.__saved));

  const frames = saved.shared.frames;
  const actual = new Map();
  for (const profile of saved.profiles) {
    const tid = /tid (\d+)\)?$/.exec(profile.name)?.[1];
    const list = [];
    let depth = 0;
    for (const e of profile.events) {
      if (e.type === 'O') list.push({ name: frames[e.frame].name, start: e.at, depth: depth++ });
      else --depth;
    }
    // speedscope counts each thread's time from its first event.
    const origin = Math.min(...list.map((s) => s.start));
    actual.set(tid, list.map((s) => ({ ...s, start: Math.floor(s.start - origin + 1e-6) })));
  }
  const problems = compareSlices(traceSlices(quindral, trace), actual, 'speedscope', true);
  const nesting = console_.filter((c) => /Tried to end|still open at end|stack was empty|Doing nothing instead/.test(c));
  const imported = console_.some((c) => c.includes('Importing as Trace Event Format profile'));
  let slices = 0;
  for (const list of actual.values()) slices += list.length;
  console.log(`speedscope: imported in ${importSeconds.toFixed(1)} s, ${slices} slices on ${actual.size} threads, ` +
              `${nesting.length} nesting complaints` +
              (imported ? '' : ', NOT imported as trace events'));
  for (const p of [...nesting.slice(0, 5), ...problems.slice(0, 10)]) console.log('  ' + p);
  status = nesting.length || problems.length || !imported || slices === 0 ? 1 : 0;
} finally {
  await browser.close();
  server.close();
}
process.exit(status);
