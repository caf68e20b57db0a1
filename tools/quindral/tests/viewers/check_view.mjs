// `quindral view` end to end in headless Chromium, against a stand-in for
// Perfetto UI served here: the stand-in answers PING with PONG, as the UI
// does, and sends back the bytes it was posted, which must be the file's own
// (an export) or its JSON export (a trace); quindral must then end by itself.
//   node check_view.mjs QUINDRAL TRACE EXPORT.json CHROMIUM
import fs from 'node:fs';
import http from 'node:http';
import { spawn } from 'node:child_process';
import puppeteer from 'puppeteer-core';

const [quindral, trace, exported, chromium] = process.argv.slice(2);

const standIn = `<!doctype html><title>stand-in UI</title><script>
window.addEventListener('message', (e) => {
  if (e.data === 'PING') { e.source.postMessage('PONG', e.origin); return; }
  const posted = e.data && e.data.perfetto;
  if (posted) fetch('/received?title=' + encodeURIComponent(posted.title), { method: 'POST', body: posted.buffer });
});
</script>`;

let deliver = null;
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (req.method === 'GET' && url.pathname === '/ui/') {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(standIn);
    return;
  }
  if (req.method === 'POST' && url.pathname === '/received') {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      res.writeHead(204);
      res.end();
      if (deliver) deliver({ bytes: Buffer.concat(chunks), title: url.searchParams.get('title') });
    });
    return;
  }
  res.writeHead(404);
  res.end();
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const ui = `http://127.0.0.1:${server.address().port}/ui/`;

const within = (promise, seconds, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: nothing within ${seconds} s`)), seconds * 1000))]);

const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-popup-blocking'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args });
let failures = 0;
try {
  // The JSON export is what a trace is posted as.
  const cases = [
    { label: 'a trace', file: trace, expected: fs.readFileSync(exported) },
    { label: 'an export', file: exported, expected: fs.readFileSync(exported) },
  ];
  for (const c of cases) {
    const received = new Promise((resolve) => { deliver = resolve; });
    const view = spawn(quindral, ['view', c.file, '--no-browser', '--ui', ui], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    view.stderr.on('data', (d) => { err += d; });
    const ended = new Promise((resolve) => view.on('exit', (code) => resolve(code)));
    const address = await within(new Promise((resolve, reject) => {
      view.stdout.on('data', (d) => {
        out += d;
        const m = /http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]+\//.exec(out);
        if (m) resolve(m[0]);
      });
      ended.then((code) => reject(new Error(`${c.label}: quindral view ended (${code}) first: ${err.trim()}`)));
    }), 120, `${c.label}: the page's address`);
    const page = await browser.newPage();
    await page.goto(address);
    const got = await within(received, 60, `${c.label}: the stand-in's bytes`);
    const code = await within(ended, 20, `${c.label}: quindral view ending`);
    await page.close();
    const same = got.bytes.equals(c.expected);
    console.log(`view of ${c.label}: ${got.bytes.length} bytes posted as "${got.title}", ` +
                `${same ? 'the expected bytes' : 'NOT the expected bytes'}, exit status ${code}`);
    if (!same || code !== 0) {
      console.log('  stderr: ' + err.trim());
      ++failures;
    }
  }
} catch (e) {
  console.log('FAIL: ' + e.message);
  ++failures;
} finally {
  await browser.close();
  server.close();
}
process.exit(failures ? 1 : 0);
