// A small test harness for the browser tests: serves the built page with the stand-in controller
// put in front of it, drives headless Chromium through playwright-core, and reports.

import { build } from 'esbuild';
import { createServer } from 'node:http';
import { mkdir, readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
export const dist = path.join(root, 'dist');
export const shots = path.join(root, 'screenshots');

export const CHROMIUM = process.env.QV_CHROMIUM || '/usr/bin/chromium';
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png' };

async function bundleStandin() {
  const out = await build({
    entryPoints: [path.join(root, 'dev/install.ts')],
    bundle: true,
    format: 'iife',
    target: 'es2020',
    write: false,
    logLevel: 'silent',
  });
  return out.outputFiles[0].text;
}

/** Serves dist/ on a free loopback port; index.html gets the stand-in ahead of the page's script. */
export async function startServer() {
  const standin = await bundleStandin();
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', 'http://localhost');
      if (url.pathname === '/__standin.js') {
        res.writeHead(200, { 'content-type': TYPES['.js'], 'cache-control': 'no-store' });
        res.end(standin);
        return;
      }
      if (url.pathname === '/favicon.ico') {
        res.writeHead(204).end();
        return;
      }
      const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).replace(/^\/+/, '');
      const file = path.resolve(dist, rel);
      if (!file.startsWith(dist + path.sep)) {
        res.writeHead(403).end();
        return;
      }
      let body = await readFile(file);
      if (rel === 'index.html') {
        // A classic script in <head> runs before the page's deferred script.
        body = Buffer.from(body.toString('utf8').replace('<head>', '<head>\n    <script src="/__standin.js"></script>'));
      }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  if (!existsSync(CHROMIUM)) throw new Error(`no browser at ${CHROMIUM}; scripts/setup installs chromium`);
  // Playwright starts the browser on a new temporary profile and removes it on close; each test
  // then gets a context of its own, so no storage is shared between tests.
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS, timeout: 60_000 });
  return { browser, close: () => browser.close().catch(() => {}) };
}

export class AssertionError extends Error {}

export function check(cond, message) {
  if (!cond) throw new AssertionError(message);
}

export function eq(actual, expected, what) {
  const a = JSON.stringify(actual);
  const b = JSON.stringify(expected);
  if (a !== b) throw new AssertionError(`${what}: expected ${b}, got ${a}`);
}

const tests = [];
export function test(name, fn, { timeout = 60_000 } = {}) {
  tests.push({ name, fn, timeout });
}

export async function run(makeEnv) {
  await mkdir(shots, { recursive: true });
  const env = await makeEnv();
  let passed = 0;
  let failed = 0;
  const only = process.env.QV_E2E_ONLY;
  for (const t of tests) {
    if (only && !t.name.includes(only)) continue;
    const started = Date.now();
    const ctx = { contexts: [], errors: [] };
    let timer;
    try {
      await Promise.race([
        t.fn({ ...env, track: ctx }),
        new Promise((_, rej) => (timer = setTimeout(() => rej(new Error(`timed out after ${t.timeout} ms`)), t.timeout))),
      ]);
      if (ctx.errors.length) throw new AssertionError(`page errors: ${ctx.errors.join(' | ')}`);
      passed++;
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name} (${Date.now() - started} ms)\n     ${String(e?.stack ?? e).split('\n').slice(0, 6).join('\n     ')}`);
    } finally {
      clearTimeout(timer);
      for (const c of ctx.contexts) await c.close().catch(() => {});
    }
  }
  await env.close();
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 && passed > 0;
}
