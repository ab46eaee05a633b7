import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { AssertionError, check, dist, eq, shots, test } from './harness.mjs';

const OTHER_VPN =
  'обнаружен другой активный VPN (utun4). Откройте его приложение и нажмите «Отключить», затем нажмите «Повторить». Два VPN одновременно работать не могут';

const RI = (code) => [...code].map((c) => String.fromCodePoint(0x1f1e6 + c.charCodeAt(0) - 65)).join('');
const srv = (id, name, code, country, extra = {}) => ({
  id, name, country, flag: code ? RI(code) : '', is_default: false, online: true, host: `h${id}`, port: 443,
  uuid: '', public_key: '', short_id: '', server_name: '', ...extra,
});

// ---- helpers ----

async function open(env, { scenario = {}, lang = 'en', locale = 'en-US' } = {}) {
  const context = await env.browser.newContext({ viewport: { width: 380, height: 680 }, locale, deviceScaleFactor: 1 });
  env.track.contexts.push(context);
  await context.addInitScript(
    ([sc, lng]) => {
      window.__QV_SCENARIO = sc;
      // The stored language is set once per test; a choice made in the page then stays.
      if (lng && !sessionStorage.getItem('qv-e2e')) {
        localStorage.setItem('qv_lang', lng);
        sessionStorage.setItem('qv-e2e', '1');
      }
    },
    [scenario, lang],
  );
  const page = await context.newPage();
  page.setDefaultTimeout(8000);
  page.on('pageerror', (e) => env.track.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') env.track.errors.push(m.text());
  });
  await page.goto(env.url);
  return page;
}

async function openMain(env, opts) {
  const page = await open(env, opts);
  await page.waitForSelector('.app');
  // Start-up pings arrive shortly after the record.
  await page.waitForFunction(() => window.__qvStandin.callsOf('PingAll').length > 0);
  await page.waitForTimeout(400);
  return page;
}

const textOf = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);

async function waitText(page, sel, expected, timeout = 8000) {
  try {
    await page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [sel, expected], { timeout });
  } catch {
    throw new AssertionError(`${sel}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(await textOf(page, sel))}`);
  }
}

async function waitFor(page, fn, arg, what, timeout = 8000) {
  try {
    await page.waitForFunction(fn, arg, { timeout });
  } catch {
    throw new AssertionError(`timed out waiting for ${what}`);
  }
}

const calls = (page, op) => page.evaluate((o) => window.__qvStandin.callsOf(o), op);
const setScenario = (page, patch) => page.evaluate((p) => window.__qvStandin.set(p), patch);
const count = (page, sel) => page.locator(sel).count();
const hasClass = (page, sel, cls) => page.evaluate(([s, c]) => !!document.querySelector(s)?.classList.contains(c), [sel, cls]);

/** Everything fits the 380 px window: nothing sticks out sideways and no text is cut off. */
async function assertFits(page, where) {
  const problems = await page.evaluate(() => {
    const out = [];
    const W = document.documentElement.clientWidth;
    const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''}`;
    if (document.documentElement.scrollWidth > W) out.push(`page is ${document.documentElement.scrollWidth} px wide`);
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('svg') || el.classList.contains('ring')) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.right > W + 0.5 || r.left < -0.5) out.push(`${name(el)} spans ${Math.round(r.left)}..${Math.round(r.right)}`);
      const leafText = el.children.length === 0 && (el.textContent ?? '').trim() !== '' && el.tagName !== 'TEXTAREA';
      if (leafText && el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).display !== 'inline') {
        out.push(`${name(el)} cut off: "${el.textContent}" needs ${el.scrollWidth} px, has ${el.clientWidth}`);
      }
    }
    return out;
  });
  if (problems.length) throw new AssertionError(`${where} does not fit 380 px: ${problems.join('; ')}`);
}

/** Every control has an accessible name. */
async function assertNamed(page, where) {
  const unnamed = await page.evaluate(() =>
    [...document.querySelectorAll('button, textarea, input, [role="switch"]')]
      .filter((el) => {
        const label = el.getAttribute('aria-label') ?? '';
        const by = (el.getAttribute('aria-labelledby') ?? '').split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join('');
        return (label + by + (el.textContent ?? '')).trim() === '';
      })
      .map((el) => el.outerHTML.slice(0, 80)),
  );
  if (unnamed.length) throw new AssertionError(`${where}: controls without a name: ${unnamed.join(' | ')}`);
}

async function shot(page, name) {
  await page.waitForTimeout(350);
  await assertFits(page, name);
  await assertNamed(page, name);
  await page.screenshot({ path: path.join(shots, `${name}.png`), animations: 'disabled' });
}

// ---- tests ----

test('build output: one script and one style sheet, relative paths, no stand-in', async () => {
  const html = await readFile(path.join(dist, 'index.html'), 'utf8');
  check(html.includes('<title>quorvantis-desktop</title>'), 'document title');
  check(html.includes('<div id="root"></div>'), 'root element');
  const scripts = [...html.matchAll(/<script[^>]*src="([^"]+)"/g)].map((m) => m[1]);
  const sheets = [...html.matchAll(/<link[^>]*rel="stylesheet"[^>]*href="([^"]+)"/g)].map((m) => m[1]);
  eq(scripts.length, 1, 'scripts');
  eq(sheets.length, 1, 'style sheets');
  for (const ref of [...scripts, ...sheets]) check(ref.startsWith('./assets/'), `relative asset path: ${ref}`);
  const files = await readdir(path.join(dist, 'assets'));
  for (const f of files) {
    const text = await readFile(path.join(dist, 'assets', f), 'utf8');
    for (const marker of ['__qvStandin', 'Tokyo (other VPN)', '__QV_SCENARIO']) check(!text.includes(marker), `${f} contains the stand-in (${marker})`);
  }
});

test('loading screen until the start-up record arrives', async (env) => {
  for (const lang of ['en', 'ru']) {
    const page = await open(env, { scenario: { holdBootstrap: true }, lang });
    await page.waitForSelector('.loading-screen');
    await waitText(page, '.loading-screen p', lang === 'en' ? 'Loading\u2026' : 'Загрузка\u2026');
    eq(await count(page, '.loading-screen svg[width="56"]'), 1, 'shield at 56 px');
    eq(await count(page, '.app'), 0, 'main screen while loading');
    await shot(page, `loading-${lang}`);
    await page.evaluate(() => window.__qvStandin.releaseBootstrap());
    await page.waitForSelector('.app');
    eq(await count(page, '.loading-screen'), 0, 'loading screen after start-up');
  }
});

test('update-required screen blocks an old version', async (env) => {
  const page = await open(env, { scenario: { version: '1.9.5', config: { min_version: '2.0', desktop_version: '2.1' } } });
  await page.waitForSelector('.update-screen');
  await waitText(page, '.update-screen h1', 'Update required');
  await waitText(page, '.update-screen p', 'Install version 2.0 or newer to keep using Quorvantis.');
  eq(await count(page, '.update-screen svg[width="64"]'), 1, 'shield at 64 px');
  eq(await count(page, '.app, .header, .power'), 0, 'main screen parts');
  await shot(page, 'update-required-en');
  await page.getByRole('button', { name: 'Update' }).click();
  await waitFor(page, () => window.__qvStandin.callsOf('OpenURL').length === 1, null, 'OpenURL');
  const [[url]] = await calls(page, 'OpenURL');
  check(/^https:\/\//.test(url), `web site address: ${url}`);

  const ru = await open(env, { scenario: { version: '1.9.5', config: { min_version: '2.0' } }, lang: 'ru' });
  await waitText(ru, '.update-screen p', 'Установите версию 2.0 или новее, чтобы продолжить пользоваться Quorvantis.');
  await shot(ru, 'update-required-ru');

  for (const version of ['2.0', '2.0.0']) {
    const ok = await open(env, { scenario: { version, config: { min_version: '2.0' } } });
    await ok.waitForSelector('.app');
    eq(await count(ok, '.update-screen'), 0, `update screen for ${version}`);
  }
});

test('main screen: header, notice, card, and connect to "Protected" with uptime and tiles', async (env) => {
  const page = await openMain(env, { scenario: { config: { notice: 'Плановые работы в 03:00 UTC — возможны короткие разрывы.' }, rxRate: 2_000_000, txRate: 50_000 } });
  // Header and drag marks.
  check(await hasClass(page, '.app', 'platform-darwin'), 'platform class');
  eq(await page.evaluate(() => getComputedStyle(document.querySelector('.header')).paddingLeft), '78px', 'darwin header padding');
  eq(await count(page, '.header[data-qv-drag]'), 1, 'drag area');
  for (const sel of ['.settings-btn', '.power', '.server-card']) eq(await count(page, `${sel}[data-qv-nodrag]`), 1, `${sel} not draggable`);
  await waitText(page, '.brand .ver', 'v0.23');
  eq(await page.getAttribute('.settings-btn', 'aria-label'), 'Settings', 'settings label');
  eq(await count(page, '.settings-btn .badge'), 0, 'no update badge');
  await waitText(page, '.notice', 'Плановые работы в 03:00 UTC — возможны короткие разрывы.');
  // Disconnected look.
  check(await hasClass(page, '.power', 'power-off'), 'off look');
  await waitText(page, '.state-label', 'Not protected');
  check(await hasClass(page, '.state-label', 'off'), 'off label');
  await waitText(page, '.uptime', 'Tap to connect');
  eq(await count(page, '.stats'), 0, 'tiles while disconnected');
  await waitText(page, '.server-card .srv-name', 'Amsterdam');
  await waitText(page, '.server-card .srv-sub', 'Netherlands');
  await waitText(page, '.server-card .ping', '42 ms');
  check(await hasClass(page, '.server-card .ping', 'ping-good'), 'good ping');
  await waitText(page, '.server-card .chevron', '\u203A');
  await waitText(page, '.invite', '\u{1F381} Invite a friend');
  await shot(page, 'main-disconnected-en');

  await page.click('.power');
  await waitText(page, '.state-label', 'Connecting\u2026');
  check(await hasClass(page, '.state-label', 'mid'), 'mid label while connecting');
  check(await hasClass(page, '.power', 'power-connecting'), 'connecting look');
  await waitText(page, '.uptime', 'Establishing a secure connection');
  await shot(page, 'main-connecting-en');

  await waitText(page, '.state-label', 'Protected');
  check(await hasClass(page, '.state-label', 'on'), 'on label');
  check(await hasClass(page, '.power', 'power-on'), 'on look');
  eq(await count(page, '.power .shield-filled'), 1, 'filled shield');
  eq(await calls(page, 'Connect'), [[1]], 'Connect with the default server');
  await page.waitForSelector('.stats');
  await waitFor(page, () => /^00:0[1-9]$/.test(document.querySelector('.uptime')?.textContent ?? ''), null, 'uptime advancing', 6000);
  // 2,000,000 B/s reads 1.9 MB/s once two polls are in.
  await waitFor(page, () => /^1\.[89] MB\/s$/.test(document.querySelector('.tile-down .tile-value')?.textContent ?? ''), null, 'download speed');
  await waitFor(page, () => /^(4[5-9]|5[0-2]) KB\/s$/.test(document.querySelector('.tile-up .tile-value')?.textContent ?? ''), null, 'upload speed');
  const total = await textOf(page, '.tile-total .tile-value');
  check(/^\d+(\.\d)? (KB|MB)$/.test(total), `traffic total: ${total}`);
  eq(await page.$$eval('.tile-label', (els) => els.map((e) => e.textContent)), ['Download', 'Upload', 'Traffic'], 'tile labels');
  await shot(page, 'main-connected-en');

  await page.click('.power');
  await waitText(page, '.state-label', 'Disconnecting\u2026');
  check(await hasClass(page, '.state-label', 'mid'), 'mid label while disconnecting');
  await waitText(page, '.state-label', 'Not protected');
  eq((await calls(page, 'Disconnect')).length, 1, 'Disconnect calls');
  await page.waitForFunction(() => !document.querySelector('.stats'));
});

test('main screen in Russian, both states', async (env) => {
  const page = await openMain(env, { lang: 'ru' });
  eq(await page.evaluate(() => document.documentElement.lang), 'ru', 'document language');
  await waitText(page, '.state-label', 'Не защищено');
  await waitText(page, '.uptime', 'Нажмите, чтобы подключиться');
  await waitText(page, '.server-card .srv-sub', 'Нидерланды');
  await waitText(page, '.server-card .ping', '42 мс');
  await waitText(page, '.invite', '\u{1F381} Пригласить друга');
  eq(await page.getAttribute('.settings-btn', 'aria-label'), 'Настройки', 'settings label');
  await shot(page, 'main-disconnected-ru');
  await page.click('.power');
  await waitText(page, '.uptime', 'Устанавливаем защищённое соединение');
  await waitText(page, '.state-label', 'Защищено');
  await waitFor(page, () => /МБ\/с$/.test(document.querySelector('.tile-down .tile-value')?.textContent ?? ''), null, 'Russian speed units');
  eq(await page.$$eval('.tile-label', (els) => els.map((e) => e.textContent)), ['Скачивание', 'Отдача', 'Трафик'], 'tile labels');
  await shot(page, 'main-connected-ru');
  await page.click('.server-card');
  await waitText(page, '.sheet-head h2', 'Серверы');
  await waitText(page, '.srv-row:first-child .srv-sub', 'Быстрейший сервер');
  await waitText(page, '.refresh-list', 'Обновить список');
  await waitText(page, '.srv-row[data-id="4"] .ping', 'нет');
  await shot(page, 'dialog-servers-ru');
});

test('the other-VPN error offers Retry, which connects again', async (env) => {
  const page = await openMain(env, { scenario: { connectErrors: { '*': OTHER_VPN }, connectDelayMs: 300 } });
  await page.click('.power');
  await waitText(page, '.error .error-text', OTHER_VPN);
  await waitText(page, '.error .error-action', 'Retry');
  await waitText(page, '.state-label', 'Not protected');
  await shot(page, 'error-other-vpn-en');
  await setScenario(page, { connectErrors: {} });
  await page.click('.error-action');
  await page.waitForFunction(() => !document.querySelector('.error'));
  await waitText(page, '.state-label', 'Protected');
  eq((await calls(page, 'Connect')).length, 2, 'Connect calls');
});

test('a failed connect shows its text without Retry', async (env) => {
  const text = 'helper POST /connect: 500 Internal Server Error';
  const page = await openMain(env, { scenario: { connectErrors: { '*': text }, connectDelayMs: 200 }, lang: 'ru' });
  await page.click('.power');
  await waitText(page, '.error .error-text', text);
  eq(await count(page, '.error-action'), 0, 'Retry button');
  await shot(page, 'error-plain-ru');
  // The next press clears the error first.
  await setScenario(page, { connectErrors: {}, connectDelayMs: 1500 });
  await page.click('.power');
  eq(await count(page, '.error'), 0, 'error box after pressing again');
});

test('an unreachable service: its text on the main screen, and Retry loads the servers', async (env) => {
  const text = 'не удалось связаться с сервером: dial tcp 192.0.2.10:443: i/o timeout';
  const page = await openMain(env, { scenario: { bootRecordError: text } });
  await waitText(page, '.boot-error .error-text', text);
  await waitText(page, '.boot-retry', 'Retry');
  eq(await page.$eval('.boot-error', (el) => getComputedStyle(el).color), 'rgb(248, 113, 113)', 'danger colour');
  await waitText(page, '.server-card .srv-name', 'Auto');
  await assertFits(page, 'service error');
  await shot(page, 'main-service-error-en');
  await setScenario(page, { bootRecordError: '' });
  await page.click('.boot-retry');
  await page.waitForSelector('.boot-error', { state: 'detached' });
  await waitText(page, '.server-card .srv-name', 'Amsterdam');
  await waitFor(page, () => window.__qvStandin.callsOf('PingAll').length >= 2, null, 'PingAll after the retry');
  await waitText(page, '.server-card .ping', '42 ms');
});

test('an unreachable service at start, then back: a focus refresh clears the error and lists the servers', async (env) => {
  const text = 'Не удалось связаться с сервером. Проверьте подключение к интернету.';
  const page = await openMain(env, { scenario: { bootRecordError: text } });
  await waitText(page, '.boot-error .error-text', text);
  await setScenario(page, { bootRecordError: '' });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForSelector('.boot-error', { state: 'detached' });
  await waitText(page, '.server-card .srv-name', 'Amsterdam');
  await waitFor(page, () => window.__qvStandin.callsOf('PingAll').length >= 2, null, 'PingAll after the refresh');
  await page.click('.server-card');
  await page.waitForSelector('.sheet-servers');
  const names = await page.$$eval('.srv-row .srv-name', (els) => els.map((e) => e.textContent));
  check(names.length > 1 && names[0] === 'Auto' && names.includes('Amsterdam'), `servers listed: ${JSON.stringify(names)}`);
  await shot(page, 'main-service-back-after-focus-en');
});

test('an update keeps running on screen when the settings are closed and opened again', async (env) => {
  const page = await openMain(env, { scenario: { config: { desktop_version: '0.24' }, updateDelayMs: 3000 } });
  await page.click('.settings-btn');
  await page.waitForSelector('.sheet-settings');
  await page.click('.update-btn');
  await waitText(page, '.update-btn', 'Downloading update\u2026');
  await page.click('.sheet-head button');
  await page.waitForFunction(() => !document.querySelector('.sheet'));
  await page.click('.settings-btn');
  await page.waitForSelector('.sheet-settings');
  await waitText(page, '.update-btn', 'Downloading update\u2026');
  check(await page.isDisabled('.update-btn'), 'still disabled in the reopened dialog');
  await page.click('.update-btn', { force: true }).catch(() => {});
  eq((await calls(page, 'UpdateApp')).length, 1, 'one update call');
  await waitText(page, '.update-msg', 'Done \u2014 the app will restart\u2026', 6000);
});

test('no servers: globe, Auto, Best server and a dash', async (env) => {
  const page = await openMain(env, { scenario: { servers: null } });
  await waitText(page, '.server-card .flag', '\u{1F310}');
  await waitText(page, '.server-card .srv-name', 'Auto');
  await waitText(page, '.server-card .srv-sub', 'Best server');
  await waitText(page, '.server-card .ping', '\u2014');
  check(await hasClass(page, '.server-card .ping', 'ping-na'), 'no-ping class');
});

test('server list: badges, check marks, picks, reconnect and refresh', async (env) => {
  const servers = [
    srv(1, 'Amsterdam', 'NL', 'Netherlands'),
    srv(2, 'Frankfurt', 'DE', 'Germany'),
    srv(3, 'Helsinki', 'FI', 'Finland'),
    srv(4, 'Stockholm', 'SE', 'Sweden'),
    srv(5, 'Lab node', '', 'Testland'),
  ];
  const page = await openMain(env, { scenario: { servers, pings: { '1': 79, '2': 80, '3': 160, '4': -1 }, connectDelayMs: 1500 } });
  await page.click('.server-card');
  await page.waitForSelector('.sheet-servers');
  await waitText(page, '.sheet-head h2', 'Servers');
  eq((await calls(page, 'PingAll')).length, 2, 'the card pings again');
  const rows = await page.$$eval('.srv-row', (els) =>
    els.map((e) => [e.querySelector('.flag')?.textContent, e.querySelector('.srv-name')?.textContent, e.querySelector('.srv-sub')?.textContent, e.querySelector('.ping')?.textContent ?? null, e.querySelector('.ping')?.className ?? null, !!e.querySelector('.check')]),
  );
  eq(rows, [
    ['\u26A1', 'Auto', 'Fastest server', null, null, true],
    [RI('NL'), 'Amsterdam', 'Netherlands', '79 ms', 'ping ping-good', false],
    [RI('DE'), 'Frankfurt', 'Germany', '80 ms', 'ping ping-ok', false],
    [RI('FI'), 'Helsinki', 'Finland', '160 ms', 'ping ping-slow', false],
    [RI('SE'), 'Stockholm', 'Sweden', 'n/a', 'ping ping-bad', false],
    ['\u{1F310}', 'Lab node', 'Testland', '\u2014', 'ping ping-na', false],
  ], 'rows');
  await waitText(page, '.refresh-list', 'Refresh list');
  await shot(page, 'dialog-servers-en');

  // A click on the overlay outside the sheet closes it.
  await page.mouse.click(190, 10);
  await page.waitForFunction(() => !document.querySelector('.overlay'));

  // A pick while disconnected only selects.
  await page.click('.server-card');
  await page.click('.srv-row[data-id="3"]');
  await page.waitForFunction(() => !document.querySelector('.overlay'));
  await waitText(page, '.server-card .srv-name', 'Helsinki');
  eq(await calls(page, 'Connect'), [], 'Connect after a pick while disconnected');
  await page.click('.server-card');
  eq(await page.$$eval('.srv-row', (els) => els.map((e) => !!e.querySelector('.check'))), [false, false, false, true, false, false], 'check marks');
  await page.click('.sheet-close');
  await page.waitForFunction(() => !document.querySelector('.overlay'));

  // Connected: a pick reconnects with the new id.
  await page.click('.power');
  await waitText(page, '.state-label', 'Protected', 6000);
  await page.click('.server-card');
  await page.click('.srv-row[data-id="2"]');
  await waitText(page, '.state-label', 'Connecting\u2026');
  check(await hasClass(page, '.state-label', 'on'), 'a server switch keeps the on look');
  await waitText(page, '.state-label', 'Protected', 6000);
  eq(await calls(page, 'Connect'), [[3], [2]], 'Connect calls');
  await waitText(page, '.server-card .srv-name', 'Frankfurt');

  // Refresh: the list, then the record, then the pings.
  await setScenario(page, { servers: [...servers, srv(9, 'Vilnius', 'LT', 'Lithuania')], pings: { '9': 12 } });
  await page.click('.server-card');
  await page.click('.refresh-list');
  await page.waitForSelector('.srv-row[data-id="9"]');
  await waitText(page, '.srv-row[data-id="9"] .ping', '12 ms');
  eq((await calls(page, 'RefreshServers')).length, 1, 'RefreshServers calls');
});

test('settings: language, ad blocking, update and footer', async (env) => {
  const page = await openMain(env, { scenario: { config: { desktop_version: '0.24' }, updateDelayMs: 600, updateError: 'не удалось скачать обновление: http 404: Not Found' } });
  eq(await page.getAttribute('.settings-btn', 'aria-label'), 'Settings \u2014 update available', 'settings label with an update');
  eq(await page.getAttribute('.settings-btn', 'title'), 'Settings \u2014 update available', 'settings tooltip');
  await waitText(page, '.settings-btn .badge', '!');
  await shot(page, 'main-update-badge-en');
  const boots = (await calls(page, 'Bootstrap')).length;
  await page.click('.settings-btn');
  await page.waitForSelector('.sheet-settings');
  await waitFor(page, (n) => window.__qvStandin.callsOf('Bootstrap').length > n, boots, 'Bootstrap on opening the settings');
  await waitText(page, '.sheet-head h2', 'Settings');
  eq(await page.$$eval('.seg[lang]', (els) => els.map((e) => [e.textContent, e.classList.contains('active')])), [['RU', false], ['EN', true]], 'language switch');
  await waitText(page, '#set-adblock', 'Ad blocker');
  await waitText(page, '#set-adblock-sub', 'Blocks ads and trackers in the tunnel');
  await waitText(page, '.open-support', 'Support');
  await waitText(page, '.update-btn', '\u2B06\uFE0F Update to v0.24');
  await waitText(page, '.footer', 'Quorvantis v0.23');

  // Ad blocking: at once on screen, and sent to the controller.
  eq(await page.getAttribute('.toggle', 'aria-checked'), 'false', 'toggle off');
  await page.click('.toggle');
  check(await hasClass(page, '.toggle', 'on'), 'toggle on');
  eq(await page.getAttribute('.toggle', 'aria-checked'), 'true', 'toggle checked');
  await waitFor(page, () => JSON.stringify(window.__qvStandin.callsOf('SetAdBlock')) === '[[true]]', null, 'SetAdBlock(true)');
  await shot(page, 'dialog-settings-en');

  // A failed update shows its message and can be pressed again.
  await page.click('.update-btn');
  await waitText(page, '.update-btn', 'Downloading update\u2026');
  check(await page.isDisabled('.update-btn'), 'disabled while updating');
  await waitText(page, '.update-msg', 'не удалось скачать обновление: http 404: Not Found');
  eq(await page.$eval('.update-msg', (el) => getComputedStyle(el).color), 'rgb(248, 113, 113)', 'a failure in the danger colour');
  check(!(await page.isDisabled('.update-btn')), 'usable again after a failure');
  await waitText(page, '.update-btn', '\u2B06\uFE0F Update to v0.24');

  // Switching the language redraws every open text, the dialog title included.
  await page.click('.seg >> text=RU');
  await waitText(page, '.sheet-head h2', 'Настройки');
  await waitText(page, '#set-lang', 'Язык');
  await waitText(page, '#set-adblock', 'Блокировка рекламы');
  await waitText(page, '#set-adblock-sub', 'Режет рекламу и трекеры в туннеле');
  await waitText(page, '.open-support', 'Поддержка');
  await waitText(page, '.update-btn', '\u2B06\uFE0F Обновить до v0.24');
  await waitText(page, '.state-label', 'Не защищено');
  await waitText(page, '.invite', '\u{1F381} Пригласить друга');
  eq(await page.getAttribute('.sheet-close', 'aria-label'), 'Закрыть', 'close label');
  eq(await page.evaluate(() => localStorage.getItem('qv_lang')), 'ru', 'stored language');
  await shot(page, 'dialog-settings-ru');

  // A successful update keeps the button disabled and says the app restarts.
  await setScenario(page, { updateError: '' });
  await page.click('.update-btn');
  await waitText(page, '.update-msg', 'Готово \u2014 приложение перезапустится\u2026');
  eq(await page.$eval('.update-msg', (el) => getComputedStyle(el).color), 'rgb(52, 211, 153)', 'success in the accent colour');
  await waitText(page, '.update-btn', 'Скачивание обновления\u2026');
  check(await page.isDisabled('.update-btn'), 'disabled after a successful update');
  await shot(page, 'dialog-settings-updating-ru');

  // The language choice survives a reload.
  await page.reload();
  await page.waitForSelector('.app');
  await waitText(page, '.state-label', 'Не защищено');
});

test('kill switch: the settings, then a dropped tunnel held back, and Disconnect lets traffic go', async (env) => {
  const page = await openMain(env, { scenario: { connectDelayMs: 200, disconnectDelayMs: 200 } });
  await page.click('.settings-btn');
  await page.waitForSelector('.sheet-settings');
  await waitText(page, '#set-killswitch', 'Kill switch');
  eq(await count(page, '#set-allowlan'), 0, 'no local network switch while the kill switch is off');
  await page.click('[aria-labelledby="set-killswitch"]');
  await waitText(page, '#set-allowlan', 'Allow local network');
  eq(await page.getAttribute('[aria-labelledby="set-allowlan"]', 'aria-checked'), 'true', 'the local network allowed by default');
  await page.click('[aria-labelledby="set-allowlan"]');
  await waitFor(page, () => JSON.stringify([window.__qvStandin.callsOf('SetKillSwitch'), window.__qvStandin.callsOf('SetAllowLAN')]) === '[[[true]],[[false]]]', null, 'SetKillSwitch(true), SetAllowLAN(false)');
  await shot(page, 'dialog-settings-killswitch-en');
  await page.click('.sheet-head button');
  await page.waitForFunction(() => !document.querySelector('.sheet'));

  await page.click('.power');
  await waitText(page, '.state-label', 'Protected');
  eq(await count(page, '.blocked-notice'), 0, 'no notice while connected');
  await page.evaluate(() => window.__qvStandin.dropTunnel());
  await waitText(page, '.state-label', 'Traffic blocked');
  check(await page.$eval('.power', (e) => e.classList.contains('power-held')), 'the ring shows traffic held, not protected');
  await waitText(page, '.blocked-disconnect', 'Disconnect');
  check((await textOf(page, '.blocked-notice .error-text')).includes('kill switch is holding your traffic back'), 'the notice says why');
  await shot(page, 'main-blocked-en');
  await page.click('.blocked-disconnect');
  await page.waitForFunction(() => !document.querySelector('.blocked-notice'));
  await waitText(page, '.state-label', 'Not protected');
  eq((await calls(page, 'Disconnect')).length, 1, 'Disconnect calls');
});

test('a connected tunnel that does not work says so, in both languages, and clears by itself', async (env) => {
  const page = await openMain(env, { scenario: { connectDelayMs: 100 } });
  await page.click('.power');
  await waitText(page, '.state-label', 'Protected');
  eq(await count(page, '.health-notice'), 0, 'no notice while the tunnel works');
  await setScenario(page, { health: 'server_unreachable' });
  await waitText(page, '.health-notice strong', 'The server is not answering');
  // The ring and the headline say the same as the notice, in amber.
  await waitText(page, '.state-label', 'Connection problem');
  const amber = () => page.$eval('.power', (e) => e.className + ' / ' + getComputedStyle(document.querySelector('.state-label')).color);
  eq(await amber(), 'power power-trouble / rgb(251, 191, 36)', 'ring and headline');
  await shot(page, 'main-server-unreachable-en');
  await setScenario(page, { health: 'no_network' });
  await waitText(page, '.health-notice strong', 'No network');
  await waitText(page, '.state-label', 'No network');
  await shot(page, 'main-no-network-en');
  await setScenario(page, { health: 'ok' });
  await page.waitForFunction(() => !document.querySelector('.health-notice'));
  await waitText(page, '.state-label', 'Protected');
  check(await page.$eval('.power', (e) => e.classList.contains('power-on')), 'green again');
  eq((await calls(page, 'Connect')).length, 1, 'no server switched behind the user');

  const ru = await openMain(env, { scenario: { connectDelayMs: 100, health: 'recovering' }, lang: 'ru' });
  await ru.click('.power');
  await waitText(ru, '.health-notice strong', 'Сеть сменилась');
  await waitText(ru, '.state-label', 'Переподключение\u2026');
  await shot(ru, 'main-recovering-ru');
  await setScenario(ru, { health: 'server_unreachable' });
  await waitText(ru, '.health-notice strong', 'Сервер не отвечает');
  await waitText(ru, '.state-label', 'Проблема с соединением');
  await shot(ru, 'main-server-unreachable-ru');
  // A disconnect takes the notice with it.
  await ru.click('.power');
  await waitText(ru, '.state-label', 'Не защищено');
  eq(await count(ru, '.health-notice'), 0, 'no notice once disconnected');
});

test('start with the system and connect on start: the switches reach the controller; a refused entry goes back', async (env) => {
  const page = await openMain(env, { scenario: { startAtLoginError: 'autostart: Permission denied' } });
  await waitFor(page, () => JSON.stringify(window.__qvStandin.callsOf('SetLanguage')) === '[["en"]]', null, 'SetLanguage("en") at start');
  await page.click('.settings-btn');
  await waitText(page, '#set-autostart', 'Start with the system');
  await waitText(page, '#set-connectonstart', 'Connect on start');
  await page.click('[aria-labelledby="set-autostart"]');
  await waitFor(page, () => JSON.stringify(window.__qvStandin.callsOf('SetStartAtLogin')) === '[[true]]', null, 'SetStartAtLogin(true)');
  await waitFor(page, () => document.querySelector('[aria-labelledby="set-autostart"]')?.getAttribute('aria-checked') === 'false', null, 'the switch back off');
  await setScenario(page, { startAtLoginError: '' });
  await page.click('[aria-labelledby="set-autostart"]');
  await page.click('[aria-labelledby="set-connectonstart"]');
  await waitFor(page, () => JSON.stringify([window.__qvStandin.callsOf('SetStartAtLogin'), window.__qvStandin.callsOf('SetConnectOnStart')]) === '[[[true],[true]],[[true]]]', null, 'both on');
  eq(await page.getAttribute('[aria-labelledby="set-autostart"]', 'aria-checked'), 'true', 'start with the system on');
  await shot(page, 'dialog-settings-background-en');
  await page.click('.segmented button[lang="ru"]');
  await waitText(page, '#set-autostart', 'Запускать вместе с системой');
  await waitFor(page, () => JSON.stringify(window.__qvStandin.callsOf('SetLanguage')) === '[["en"],["ru"]]', null, 'SetLanguage("ru") on the switch');
  await page.click('.sheet-head button');
  await waitText(page, '.error-text', 'autostart: Permission denied');
});

test('stay connected: off by default, the switch reaches the controller and shows what it kept, in both languages', async (env) => {
  const page = await openMain(env, { scenario: { stayConnected: true } });
  await page.click('.settings-btn');
  await waitText(page, '#set-stayconnected', 'Stay connected');
  eq(await page.getAttribute('[aria-labelledby="set-stayconnected"]', 'aria-checked'), 'true', 'the kept choice shown');
  await page.click('[aria-labelledby="set-stayconnected"]');
  await waitFor(page, () => JSON.stringify(window.__qvStandin.callsOf('SetStayConnected')) === '[[false]]', null, 'SetStayConnected(false)');
  eq(await page.getAttribute('[aria-labelledby="set-stayconnected"]', 'aria-checked'), 'false', 'the switch off');
  await page.click('.segmented button[lang="ru"]');
  await waitText(page, '#set-stayconnected', 'Оставаться подключённым');
  const fresh = await openMain(env);
  await fresh.click('.settings-btn');
  await waitText(fresh, '#set-stayconnected', 'Stay connected');
  eq(await fresh.getAttribute('[aria-labelledby="set-stayconnected"]', 'aria-checked'), 'false', 'off by default');
});

test('sites that bypass the tunnel: the country switch, my exceptions added and removed, refusals in both languages', async (env) => {
  const page = await openMain(env);
  await page.click('.settings-btn');
  await page.waitForSelector('.sheet-settings');
  await waitText(page, '#set-bypass-remote', 'Sites of my country directly');
  eq(await page.getAttribute('[aria-labelledby="set-bypass-remote"]', 'aria-checked'), 'true', 'the country list on by default');
  await page.click('[aria-labelledby="set-bypass-remote"]');
  await waitFor(page, () => JSON.stringify(window.__qvStandin.callsOf('SetBypassRemote')) === '[[false]]', null, 'SetBypassRemote(false)');
  eq(await page.getAttribute('[aria-labelledby="set-bypass-remote"]', 'aria-checked'), 'false', 'the switch off');
  await waitText(page, '.bypass-empty', 'No exceptions yet');
  eq(await page.isDisabled('.bypass-add-btn'), true, 'nothing to add yet');

  // A site, typed loosely, goes in its written form; Enter adds it like the button.
  await page.fill('.bypass-input', ' *.Bank.Example ');
  await page.press('.bypass-input', 'Enter');
  await waitText(page, '.bypass-entry:nth-child(1) .bypass-value', 'bank.example');
  await waitText(page, '.bypass-entry:nth-child(1) .bypass-tag', 'directly');
  eq(await page.inputValue('.bypass-input'), '', 'the field emptied after the add');
  // A network always through the VPN.
  await page.click('.bypass-way-tunnel');
  await page.fill('.bypass-input', '192.168.7.19/24');
  await page.click('.bypass-add-btn');
  await waitText(page, '.bypass-entry:nth-child(2) .bypass-value', '192.168.7.0/24');
  await waitText(page, '.bypass-entry:nth-child(2) .bypass-tag', 'always through the VPN');
  await page.fill('.bypass-input', 'пример.рф');
  await page.click('.bypass-add-btn');
  // Kept in the ASCII form the rules match, shown in its own script.
  await waitText(page, '.bypass-entry:nth-child(3) .bypass-value', 'пример.рф');
  eq(await page.getAttribute('.bypass-entry:nth-child(3) .bypass-value', 'title'), 'xn--e1afmkfd.xn--p1ai', 'the written form as its tooltip');
  eq(await calls(page, 'AddBypassEntry'), [['domain', 'bank.example', 'direct'], ['network', '192.168.7.0/24', 'tunnel'], ['domain', 'xn--e1afmkfd.xn--p1ai', 'tunnel']], 'AddBypassEntry calls');

  // Refusals, made in the page: nothing reaches the controller, the text stays for mending.
  for (const [typed, text] of [
    ['bank..example', 'Not a site name: for example, bank.example'],
    ['300.1.1.1/8', 'Not a network: give an address or address/prefix, for example 10.0.0.0/8'],
    ['BANK.example', 'BANK.example is already in the list'],
  ]) {
    await page.fill('.bypass-input', typed);
    await page.click('.bypass-add-btn');
    await waitText(page, '.bypass-msg', text);
    eq(await page.getAttribute('.bypass-input', 'aria-invalid'), 'true', `${typed} marked`);
    eq(await page.inputValue('.bypass-input'), typed, `${typed} kept in the field`);
  }
  eq((await calls(page, 'AddBypassEntry')).length, 3, 'no call for a refused entry');
  // Typing again clears the refusal.
  await page.fill('.bypass-input', 'bank.example.org');
  await page.waitForFunction(() => !document.querySelector('.bypass-msg'));
  await page.fill('.bypass-input', '');
  await assertNamed(page, 'settings with exceptions');
  await shot(page, 'dialog-settings-bypass-en');

  await page.click('[aria-label="Remove 192.168.7.0/24"]');
  await page.waitForFunction(() => document.querySelectorAll('.bypass-entry').length === 2);
  eq(await calls(page, 'RemoveBypassEntry'), [['network', '192.168.7.0/24']], 'RemoveBypassEntry calls');

  // The session did not take a change: the error shows, the saved list stays on screen.
  await setScenario(page, { bypassError: 'helper POST /bypass: 500 engine stopped' });
  await page.fill('.bypass-input', '10.20.0.0/16');
  await page.click('.bypass-add-btn');
  await waitText(page, '.bypass-msg', 'helper POST /bypass: 500 engine stopped');
  await page.waitForFunction(() => document.querySelectorAll('.bypass-entry').length === 3);
  await waitText(page, '.bypass-entry:nth-child(3) .bypass-value', '10.20.0.0/16');
  await setScenario(page, { bypassError: '' });

  // Russian: every text of the part, the refusals too.
  await page.click('.segmented button[lang="ru"]');
  await waitText(page, '#set-bypass-remote', 'Сайты моей страны напрямую');
  await waitText(page, '#set-bypass-user', 'Мои исключения');
  await waitText(page, '.bypass-way-direct', 'напрямую');
  await waitText(page, '.bypass-way-tunnel', 'всегда через VPN');
  await page.fill('.bypass-input', 'bank.example');
  await page.click('.bypass-add-btn');
  await waitText(page, '.bypass-msg', 'bank.example уже есть в списке');
  await page.fill('.bypass-input', '10.0.0.1/40');
  await page.click('.bypass-add-btn');
  await waitText(page, '.bypass-msg', 'Это не сеть: укажите адрес или адрес/префикс, например 10.0.0.0/8');
  await page.fill('.bypass-input', '');
  await shot(page, 'dialog-settings-bypass-ru');

  // A service that sends no country list: no switch, the user's own list stays.
  const plain = await openMain(env, { scenario: { config: { desktop_version: '0.23' }, bypassUser: [{ kind: 'domain', value: 'nas.home.example', way: 'direct' }] } });
  await plain.click('.settings-btn');
  await waitText(plain, '#set-bypass-user', 'My exceptions');
  await waitText(plain, '.bypass-entry .bypass-value', 'nas.home.example');
  eq(await count(plain, '#set-bypass-remote'), 0, 'no country switch without a list');
});

test('apps outside the VPN: hidden where not offered; picked from the installed apps, removed, a refusal shown', async (env) => {
  const plain = await openMain(env);
  await plain.click('.settings-btn');
  await waitText(plain, '#set-connectonstart', 'Connect on start');
  await waitFor(plain, () => window.__qvStandin.callsOf('OutsideApps').length >= 1, null, 'OutsideApps asked');
  eq(await count(plain, '#set-outside'), 0, 'not offered: no section');

  const apps = [
    { id: 'firefox.desktop', name: 'Firefox', outside: false },
    { id: 'kde-okular.desktop', name: 'Okular', outside: true },
  ];
  const page = await openMain(env, { scenario: { outsideApps: { supported: true, apps } } });
  await page.click('.settings-btn');
  await waitText(page, '#set-outside', 'Apps outside the VPN');
  eq(await textOf(page, '.outside-apps'), 'Okular\u00D7', 'the picked app listed');
  await page.selectOption('.outside-add', 'firefox.desktop');
  await waitFor(page, () => JSON.stringify(window.__qvStandin.callsOf('SetOutsideApp')) === '[["firefox.desktop",true]]', null, 'SetOutsideApp(firefox, true)');
  await waitFor(page, () => document.querySelectorAll('.outside-app').length === 2, null, 'both listed');
  await page.click('[aria-label="Remove Okular"]');
  await waitFor(page, () => JSON.stringify(window.__qvStandin.callsOf('SetOutsideApp')[1]) === '["kde-okular.desktop",false]', null, 'SetOutsideApp(okular, false)');
  await waitFor(page, () => document.querySelector('.outside-apps')?.textContent === 'Firefox\u00D7', null, 'Okular off the list');
  await assertFits(page, 'settings with apps outside the VPN');
  await setScenario(page, { outsideAppError: 'no installed app "kde-okular.desktop"' });
  await page.selectOption('.outside-add', 'kde-okular.desktop');
  await waitText(page, '[role="alert"]', 'no installed app "kde-okular.desktop"');
  await page.click('.segmented button[lang="ru"]');
  await waitText(page, '#set-outside', 'Приложения вне VPN');
});

test('settings footer and the version refresh on focus', async (env) => {
  const page = await openMain(env, { scenario: { config: { desktop_version: '0.23' } } });
  eq(await count(page, '.settings-btn .badge'), 0, 'badge for the same version');
  await page.click('.settings-btn');
  await waitText(page, '.footer', 'Quorvantis v0.23 \u00B7 up to date');
  // Let the dialog's own Bootstrap answer before the script changes.
  await waitFor(page, () => window.__qvStandin.callsOf('Bootstrap').length >= 2, null, 'Bootstrap on opening the settings');
  await page.waitForTimeout(700);
  eq(await count(page, '.update-btn'), 0, 'update button without an update');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.overlay'));

  // A newer version announced later shows up when the window gains focus.
  await setScenario(page, { config: { desktop_version: '0.30', notice: 'not taken over by the refresh' } });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForSelector('.settings-btn .badge');
  eq(await count(page, '.notice'), 0, 'the refresh replaces only the version fields');

  const none = await openMain(env, { scenario: { config: { desktop_version: '' } } });
  await none.click('.settings-btn');
  await waitText(none, '.footer', 'Quorvantis v0.23');
});

test('support: the length check, a send, the conversation and its reload', async (env) => {
  const page = await openMain(env, { scenario: { adminReplyDelayMs: 1200, adminReply: 'Здравствуйте!\nПроверьте, пожалуйста, дату и время на компьютере.' } });
  await page.click('.settings-btn');
  await page.click('.open-support');
  await page.waitForSelector('.sheet-support');
  eq(await count(page, '.sheet-settings'), 0, 'settings replaced by support');
  await waitText(page, '.sheet-head h2', 'Support');
  await waitText(page, '.support-hint', "Describe the issue \u2014 we'll reply in the app and can also follow up on Telegram.");
  eq(await page.getAttribute('.support-input', 'placeholder'), 'What happened? Describe it in as much detail as you can\u2026', 'placeholder');
  eq(await page.getAttribute('.support-input', 'rows'), '5', 'rows without a conversation');
  await waitFor(page, () => window.__qvStandin.callsOf('SupportHistory').length >= 1, null, 'history on opening');

  // Too short after trimming: refused in the page.
  await page.fill('.support-input', '   123456789   ');
  await page.click('.send-btn');
  await waitText(page, '.support-status', '\u2717 What happened? Describe it in as much detail as you can\u2026');
  eq(await calls(page, 'SubmitSupport'), [], 'SubmitSupport for a short text');

  await page.fill('.support-input', '  Не подключается к серверу  ');
  await page.click('.send-btn');
  await waitText(page, '.send-btn', 'Sending\u2026');
  check(await page.isDisabled('.send-btn'), 'send disabled while sending');
  await waitText(page, '.send-btn', 'Send');
  eq(await calls(page, 'SubmitSupport'), [['Не подключается к серверу']], 'SubmitSupport with the trimmed text');
  eq(await page.inputValue('.support-input'), '', 'input cleared');
  eq(await count(page, '.support-status'), 0, 'status cleared');
  await page.waitForSelector('.support-thread .bubble-user');
  eq(await page.getAttribute('.support-input', 'rows'), '3', 'rows with a conversation');
  // The admin's answer arrives with the periodic reload.
  await page.waitForSelector('.bubble-admin', { timeout: 9000 });
  await waitText(page, '.bubble-admin .bubble-caption', 'Support');
  eq(await page.$eval('.bubble-admin .bubble-text', (e) => e.innerText), 'Здравствуйте!\nПроверьте, пожалуйста, дату и время на компьютере.', 'line breaks kept');
  await shot(page, 'dialog-support-en');

  await setScenario(page, { submitError: 'не удалось отправить обращение, попробуйте позже' });
  await page.fill('.support-input', 'Ещё один вопрос про скорость');
  await page.click('.send-btn');
  await waitText(page, '.support-status', '\u2717 не удалось отправить обращение, попробуйте позже');
  eq(await page.inputValue('.support-input'), 'Ещё один вопрос про скорость', 'input kept after a failure');

  await page.click('.telegram-btn');
  await waitFor(page, () => window.__qvStandin.callsOf('OpenURL').length === 1, null, 'OpenURL');
  const [[url]] = await calls(page, 'OpenURL');
  check(url.startsWith('https://t.me/'), `support chat address: ${url}`);

  await page.click('.sheet-close');
  await page.waitForFunction(() => !document.querySelector('.overlay'));
});

test('support in Russian with a ticket that has no messages', async (env) => {
  const ticket = { id: 1, status: 'open', subject: 's', created_at: 0, updated_at: 0, messages: [] };
  const page = await openMain(env, { scenario: { tickets: [ticket] }, lang: 'ru' });
  await page.click('.settings-btn');
  await page.click('.open-support');
  await waitText(page, '.sheet-head h2', 'Поддержка');
  await waitFor(page, () => window.__qvStandin.callsOf('SupportHistory').length >= 1, null, 'history');
  await page.waitForTimeout(300);
  eq(await count(page, '.support-thread'), 0, 'conversation for an empty ticket');
  eq(await page.getAttribute('.support-input', 'rows'), '5', 'rows');
  await page.fill('.support-input', ' привет ');
  await page.click('.send-btn');
  await waitText(page, '.support-status', '\u2717 Что случилось? Опишите как можно подробнее\u2026');
  await shot(page, 'dialog-support-ru');
});

test('keyboard: every control reachable, visible focus, dialogs trap and return focus', async (env) => {
  const page = await openMain(env, { scenario: { connectDelayMs: 400 } });
  await page.keyboard.press('Tab');
  eq(await page.evaluate(() => document.activeElement?.className), 'icon-btn settings-btn', 'first stop');
  eq(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'solid', 'visible focus ring');
  await page.keyboard.press('Tab');
  check(await page.evaluate(() => document.activeElement?.classList.contains('power')), 'second stop is the connect button');
  eq(await page.getAttribute('.power', 'aria-label'), 'Connect', 'connect button name');
  await page.keyboard.press('Space');
  await waitText(page, '.state-label', 'Protected');
  eq(await page.getAttribute('.power', 'aria-label'), 'Disconnect', 'connect button name while connected');
  await page.keyboard.press('Tab');
  check(await page.evaluate(() => document.activeElement?.classList.contains('server-card')), 'third stop is the server card');
  await shot(page, 'keyboard-focus-en');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.sheet-servers');
  // The sheet takes focus in an effect, after it has been painted: a moment after it appears.
  await waitFor(page, () => !!document.activeElement?.closest('.sheet'), null, 'focus to move into the dialog');
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    check(await page.evaluate(() => !!document.activeElement?.closest('.sheet')), `focus stays in the dialog (tab ${i + 1})`);
  }
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.overlay'));
  check(await page.evaluate(() => document.activeElement?.classList.contains('server-card')), 'focus back on the server card');
  await page.keyboard.press('Tab');
  check(await page.evaluate(() => document.activeElement?.classList.contains('invite')), 'fourth stop is the invite button');

  // The settings dialog by keyboard: the stop before the connect button opens it, and the
  // ad-blocking switch is the fourth stop inside (close, RU, EN, the switch), which switches with
  // Space. The window's own test (scripts/demo_gui.sh) walks the same way.
  await page.focus('.power');
  await page.keyboard.press('Shift+Tab');
  check(await page.evaluate(() => document.activeElement?.classList.contains('settings-btn')), 'the stop before the connect button is the settings button');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.sheet-settings');
  // The dialog moves focus into itself once it has opened; walk on from there.
  await page.waitForFunction(() => !!document.activeElement?.closest('.sheet'), null, { timeout: 5000 });
  const stops = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    stops.push(await page.evaluate(() => document.activeElement?.getAttribute('aria-labelledby') || document.activeElement?.textContent || document.activeElement?.className));
  }
  eq(stops, ['\u2715', 'RU', 'EN', 'set-adblock'], 'stops in the settings dialog');
  await page.keyboard.press('Space');
  // The switch follows the controller's answer, which arrives asynchronously.
  await page
    .waitForFunction(() => document.querySelector('.toggle')?.getAttribute('aria-checked') === 'true', null, { timeout: 5000 })
    .catch(() => {});
  eq(await page.getAttribute('.toggle', 'aria-checked'), 'true', 'toggle by keyboard');
  await page.focus('.seg >> text=RU');
  await page.keyboard.press('Enter');
  await waitText(page, '.sheet-head h2', 'Настройки');
  await assertNamed(page, 'settings dialog');
});

test('language follows the browser when none is stored', async (env) => {
  const ru = await openMain(env, { lang: null, locale: 'ru-RU' });
  await waitText(ru, '.state-label', 'Не защищено');
  const en = await openMain(env, { lang: null, locale: 'de-DE' });
  await waitText(en, '.state-label', 'Not protected');
});
