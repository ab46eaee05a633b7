// Browser tests: builds the page when its sources are newer than dist/, then runs every test in
// headless Chromium against the built page and the stand-in controller.

import { spawnSync } from 'node:child_process';
import { readdirSync, statSync, existsSync } from 'node:fs';
import path from 'node:path';
import { dist, launchBrowser, root, run, startServer } from './harness.mjs';
import './page.test.mjs';

function newest(p) {
  const st = statSync(p);
  if (!st.isDirectory()) return st.mtimeMs;
  return Math.max(st.mtimeMs, ...readdirSync(p).map((n) => newest(path.join(p, n))));
}

function buildIfNeeded() {
  const built = path.join(dist, 'index.html');
  const inputs = ['src', 'index.html', 'vite.config.ts', 'package.json', 'tsconfig.json'].map((n) => path.join(root, n)).filter(existsSync);
  if (existsSync(built) && statSync(built).mtimeMs >= Math.max(...inputs.map(newest))) return;
  console.log('e2e: building the page');
  const r = spawnSync('npm', ['run', 'build'], { cwd: root, stdio: 'inherit' });
  if (r.status !== 0) {
    console.log('0 passed, 1 failed');
    process.exit(1);
  }
}

buildIfNeeded();
const ok = await run(async () => {
  const server = await startServer();
  const { browser, close } = await launchBrowser();
  return {
    browser,
    url: server.url,
    close: async () => {
      await close();
      await server.close();
    },
  };
}).catch((e) => {
  console.log(`e2e: ${e?.stack ?? e}`);
  console.log('0 passed, 1 failed');
  return false;
});
process.exit(ok ? 0 : 1);
