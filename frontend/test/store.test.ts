import { describe, expect, it, vi } from 'vitest';
import type { BootstrapResult, Controller, Server, StatusInfo } from '../src/controller';
import type { BypassEntry } from '../src/bypass';
import { derive, initialSelection, nextTraffic, PageStore, remoteBypassOffered, shownServer, stateView } from '../src/store';

const srv = (id: number, extra: Partial<Server> = {}): Server => ({
  id, name: `S${id}`, country: 'C', flag: '', is_default: false, online: true, host: 'h', port: 443,
  uuid: '', public_key: '', short_id: '', server_name: '', ...extra,
});

const boot = (extra: Partial<BootstrapResult> = {}, config: Partial<BootstrapResult['config']> = {}): BootstrapResult => ({
  config: { min_version: '', notice: '', tunnel_mtu: 1280, dns_servers: null, control_hosts: null, control_ips: null, desktop_version: '', ...config },
  servers: [srv(1), srv(2, { is_default: true }), srv(3)],
  ad_block: false, last_server_id: -1, platform: 'darwin', version: '0.23', error: '', ...extra,
});

const connected = (rx: number, tx: number, since = 0): StatusInfo => ({ state: 'connected', since, rx_bytes: rx, tx_bytes: tx });
const off: StatusInfo = { state: 'disconnected', since: 0, rx_bytes: 0, tx_bytes: 0 };

function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

/** A controller whose every operation is a mock; tests script the ones they use. */
function fakeController(): { [K in keyof Controller]: ReturnType<typeof vi.fn> } {
  const reject = () => Promise.reject('not scripted');
  return {
    Bootstrap: vi.fn(reject), RefreshServers: vi.fn(reject), PingAll: vi.fn(reject), Connect: vi.fn(reject),
    Disconnect: vi.fn(reject), Status: vi.fn(reject), SetAdBlock: vi.fn(() => Promise.resolve()),
    SetKillSwitch: vi.fn(() => Promise.resolve()), SetAllowLAN: vi.fn(() => Promise.resolve()),
    SetStartAtLogin: vi.fn(() => Promise.resolve()), SetConnectOnStart: vi.fn(() => Promise.resolve()), SetStayConnected: vi.fn(() => Promise.resolve()),
    SetLanguage: vi.fn(() => Promise.resolve()),
    SetBypassRemote: vi.fn(() => Promise.resolve()), AddBypassEntry: vi.fn(reject), RemoveBypassEntry: vi.fn(reject),
    OutsideApps: vi.fn(reject), SetOutsideApp: vi.fn(reject),
    SubmitSupport: vi.fn(reject), SupportHistory: vi.fn(reject), OpenURL: vi.fn(() => Promise.resolve()), UpdateApp: vi.fn(reject),
  };
}

function makeStore(clock = { now: 1_700_000_000_000 }) {
  const api = fakeController();
  const store = new PageStore(api as unknown as Controller, 'en', () => clock.now);
  return { api, store, clock };
}

describe('traffic speeds', () => {
  it('follows the counters and never goes negative', () => {
    let t = nextTraffic(null, connected(1_000_000, 10), 0, { down: 0, up: 0 });
    expect([t.down, t.up]).toEqual([0, 0]);
    t = nextTraffic(t.sample, connected(3_000_000, 510), 1000, t);
    expect([t.down, t.up]).toEqual([2_000_000, 500]);
    // A new session restarts the counters.
    t = nextTraffic(t.sample, connected(100, 5), 2000, t);
    expect([t.down, t.up]).toEqual([0, 0]);
    // Two answers in the same millisecond keep the last speeds.
    const same = nextTraffic(t.sample, connected(5000, 5), 2000, { down: 7, up: 8 });
    expect([same.down, same.up]).toEqual([7, 8]);
  });

  it('starts again from zero after a disconnect', () => {
    let t = nextTraffic(null, connected(0, 0), 0, { down: 0, up: 0 });
    t = nextTraffic(t.sample, connected(5000, 5000), 1000, t);
    expect(t.down).toBe(5000);
    t = nextTraffic(t.sample, off, 2000, t);
    expect(t).toEqual({ down: 0, up: 0, sample: null });
    t = nextTraffic(t.sample, connected(9_000_000, 9_000_000), 3000, t);
    expect([t.down, t.up]).toEqual([0, 0]);
  });

  it('is driven by the poll, and a failed poll changes nothing', async () => {
    const { api, store, clock } = makeStore();
    api.Status.mockResolvedValueOnce(connected(1_000_000, 0, 1_699_999_000));
    await store.poll();
    clock.now += 1000;
    api.Status.mockResolvedValueOnce(connected(3_000_000, 0, 1_699_999_000));
    await store.poll();
    expect(store.state.down).toBe(2_000_000);
    const before = store.state;
    clock.now += 1000;
    api.Status.mockRejectedValueOnce('helper down');
    await store.poll();
    expect(store.state).toBe(before);
  });
});

describe('status poll', () => {
  it('keeps one call out at a time: ticks while it is out are skipped', async () => {
    const { api, store } = makeStore();
    const stalled = deferred<StatusInfo>();
    api.Status.mockReturnValueOnce(stalled.promise);
    const first = store.poll();
    await store.poll();
    await store.poll();
    expect(api.Status).toHaveBeenCalledTimes(1);
    stalled.reject('helper stopped');
    await first;
    api.Status.mockResolvedValueOnce(connected(10, 20));
    await store.poll();
    expect(api.Status).toHaveBeenCalledTimes(2);
    expect(store.state.status.state).toBe('connected');
  });
});

describe('update', () => {
  it('runs once at a time; its state outlives the dialog; a failure allows another press', async () => {
    const { api, store } = makeStore();
    const download = deferred<void>();
    api.UpdateApp.mockReturnValueOnce(download.promise);
    store.open('settings');
    const first = store.runUpdate();
    store.close();
    store.open('settings');
    expect(store.state.update).toEqual({ running: true, done: false, error: '' });
    await store.runUpdate();
    expect(api.UpdateApp).toHaveBeenCalledTimes(1);
    download.reject('не удалось скачать обновление: timeout');
    await first;
    expect(store.state.update).toEqual({ running: false, done: false, error: 'не удалось скачать обновление: timeout' });

    api.UpdateApp.mockResolvedValueOnce(null);
    await store.runUpdate();
    expect(store.state.update).toEqual({ running: true, done: true, error: '' });
  });
});

describe('selection and shown server', () => {
  it('starts on the last server, else the default, else Auto', () => {
    expect(initialSelection(boot({ last_server_id: 3 }))).toBe(3);
    expect(initialSelection(boot({ last_server_id: 0 }))).toBe(0);
    expect(initialSelection(boot({ last_server_id: -1 }))).toBe(2);
    expect(initialSelection(boot({ last_server_id: -1, servers: [srv(5)] }))).toBe(-1);
    expect(initialSelection(boot({ last_server_id: -1, servers: null }))).toBe(-1);
  });

  it('shows the selected server, else the default, else the first, else none', () => {
    const list = [srv(1), srv(2, { is_default: true })];
    expect(shownServer(list, 1)?.id).toBe(1);
    expect(shownServer(list, 9)?.id).toBe(2);
    expect(shownServer([srv(4), srv(5)], -1)?.id).toBe(4);
    expect(shownServer(null, -1)).toBeNull();
  });
});

describe('screens and update flags', () => {
  const screen = (b: BootstrapResult | null) => {
    const { store } = makeStore();
    store.set({ boot: b });
    return derive(store.state);
  };

  it('blocks versions below the minimum', () => {
    expect(screen(null).screen).toBe('loading');
    expect(screen(boot({ version: '1.9.5' }, { min_version: '2.0' })).screen).toBe('update-required');
    expect(screen(boot({ version: '2.0' }, { min_version: '2.0' })).screen).toBe('main');
    expect(screen(boot({ version: '2.0.0' }, { min_version: '2.0' })).screen).toBe('main');
    expect(screen(boot({ version: '0.23' }, { min_version: '' })).screen).toBe('main');
  });

  it('offers an update only for a newer desktop version', () => {
    expect(screen(boot({ version: '0.23' }, { desktop_version: '0.23' })).updateAvailable).toBe(false);
    expect(screen(boot({ version: '0.23' }, { desktop_version: '0.24' })).updateAvailable).toBe(true);
    expect(screen(boot({ version: '0.23' }, { desktop_version: '0.9' })).updateAvailable).toBe(false);
    expect(screen(boot({ version: '0.23' }, { desktop_version: '' })).updateAvailable).toBe(false);
  });
});

describe('start-up', () => {
  it('keeps the record, picks the selection, then pings', async () => {
    const { api, store } = makeStore();
    api.Bootstrap.mockResolvedValueOnce(boot({ last_server_id: 3 }));
    api.PingAll.mockResolvedValueOnce({ '3': 40 });
    await store.bootstrap();
    expect(store.state.selected).toBe(3);
    expect(store.state.pings).toEqual({ '3': 40 });
  });
});

describe('connect button', () => {
  it('connects with the selection, then reads the status once', async () => {
    const { api, store } = makeStore();
    store.set({ boot: boot(), selected: 3, error: 'old' });
    api.Connect.mockResolvedValueOnce(undefined);
    api.Status.mockResolvedValueOnce(connected(0, 0, 1));
    const p = store.pressConnect();
    expect(store.state.error).toBe('');
    expect(derive(store.state).connecting).toBe(true);
    await p;
    expect(api.Connect).toHaveBeenCalledWith(3);
    expect(store.state.status.state).toBe('connected');
    expect(store.state.busy).toBe('none');
  });

  it.each([
    ['a plain text', 'нет доступных серверов', 'нет доступных серверов'],
    ['an Error', new Error('helper POST /connect: 500 boom'), 'helper POST /connect: 500 boom'],
  ])('shows a rejection given as %s unchanged', async (_, rejection, shown) => {
    const { api, store } = makeStore();
    store.set({ boot: boot() });
    api.Connect.mockRejectedValueOnce(rejection);
    await store.pressConnect();
    expect(store.state.error).toBe(shown);
    expect(store.state.busy).toBe('none');
    expect(api.Status).not.toHaveBeenCalled();
  });

  it('disconnects when pressed while a connect is pending', async () => {
    const { api, store } = makeStore();
    store.set({ boot: boot() });
    const conn = deferred();
    const disc = deferred();
    api.Connect.mockReturnValueOnce(conn.promise);
    api.Disconnect.mockReturnValueOnce(disc.promise);
    api.Status.mockResolvedValue(off);
    const first = store.pressConnect();
    const second = store.pressConnect();
    expect(api.Disconnect).toHaveBeenCalledTimes(1);
    expect(store.state.busy).toBe('disconnect');
    // The connect finishing first must not end the disconnect's busy state.
    conn.resolve();
    await first;
    expect(store.state.busy).toBe('disconnect');
    disc.reject('helper unreachable');
    await second;
    expect(store.state.busy).toBe('none');
    expect(store.state.error).toBe('');
  });

  it('retries after clearing the error', async () => {
    const { api, store } = makeStore();
    store.set({ boot: boot(), selected: 1, error: 'обнаружен другой активный VPN (utun3)' });
    api.Connect.mockResolvedValueOnce(undefined);
    api.Status.mockResolvedValueOnce(connected(0, 0, 1));
    await store.retry();
    expect(api.Connect).toHaveBeenCalledWith(1);
    expect(store.state.error).toBe('');
  });
});

describe('server pick', () => {
  it('only selects while disconnected', async () => {
    const { api, store } = makeStore();
    store.set({ boot: boot(), dialog: 'servers' });
    await store.pick(3);
    expect(store.state.selected).toBe(3);
    expect(store.state.dialog).toBe('none');
    expect(api.Connect).not.toHaveBeenCalled();
  });

  it('reconnects while connected and keeps an error already shown', async () => {
    const { api, store } = makeStore();
    store.set({ boot: boot(), status: connected(1, 1, 1), error: 'earlier', dialog: 'servers' });
    const conn = deferred();
    api.Connect.mockReturnValueOnce(conn.promise);
    api.Status.mockResolvedValueOnce(connected(0, 0, 2));
    const p = store.pick(1);
    expect(derive(store.state)).toMatchObject({ connected: true, connecting: true });
    expect(store.state.error).toBe('earlier');
    conn.resolve();
    await p;
    expect(api.Connect).toHaveBeenCalledWith(1);
    expect(store.state.status.since).toBe(2);
  });
});

describe('version refresh', () => {
  it('replaces only the two version fields', async () => {
    const { api, store } = makeStore();
    const kept = boot({ ad_block: true }, { notice: 'kept', desktop_version: '0.23', min_version: '0.1' });
    store.set({ boot: kept });
    api.Bootstrap.mockResolvedValueOnce(boot({ ad_block: false, servers: [] }, { notice: 'new', desktop_version: '0.24', min_version: '0.2' }));
    await store.refreshVersion();
    const b = store.state.boot!;
    expect(b.config).toMatchObject({ notice: 'kept', desktop_version: '0.24', min_version: '0.2' });
    expect(b.ad_block).toBe(true);
    expect(b.servers).toHaveLength(3);
  });

  it('leaves the record alone when nothing changed, when it fails, and before start-up', async () => {
    const { api, store } = makeStore();
    api.Bootstrap.mockResolvedValueOnce(boot({}, { desktop_version: '0.24' }));
    await store.refreshVersion();
    expect(store.state.boot).toBeNull();

    const kept = boot({}, { desktop_version: '0.23' });
    store.set({ boot: kept });
    api.Bootstrap.mockResolvedValueOnce(boot({ servers: [] }, { desktop_version: '0.23', notice: 'x' }));
    await store.refreshVersion();
    expect(store.state.boot).toBe(kept);
    api.Bootstrap.mockRejectedValueOnce('offline');
    await store.refreshVersion();
    expect(store.state.boot).toBe(kept);
  });
});

describe('kill switch', () => {
  it('keeps both settings in the record at once', () => {
    const { api, store } = makeStore();
    store.set({ boot: boot() });
    store.setKillSwitch(true);
    store.setAllowLAN(false);
    expect([store.state.boot!.kill_switch, store.state.boot!.allow_lan]).toEqual([true, false]);
    expect([api.SetKillSwitch.mock.calls, api.SetAllowLAN.mock.calls]).toEqual([[[true]], [[false]]]);
  });

  it('shows traffic held back only while not connected, and a disconnect clears it', async () => {
    const { api, store } = makeStore();
    store.set({ boot: boot(), status: { ...off, blocked: true } });
    expect(derive(store.state).blocked).toBe(true);
    // A connected answer never reads as blocked, whatever it carries.
    store.set({ status: { ...connected(1, 1), blocked: true } });
    expect(derive(store.state).blocked).toBe(false);

    store.set({ status: { ...off, blocked: true } });
    api.Disconnect.mockResolvedValueOnce(undefined);
    api.Status.mockResolvedValueOnce(off);
    await store.disconnect();
    expect(api.Disconnect).toHaveBeenCalledTimes(1);
    expect(derive(store.state).blocked).toBe(false);
    expect(store.state.error).toBe('');

    // A disconnect that fails says why; the notice stays until a poll says otherwise.
    store.set({ status: { ...off, blocked: true } });
    api.Disconnect.mockRejectedValueOnce('helper POST /disconnect: 500 boom');
    await store.disconnect();
    expect(store.state.error).toBe('helper POST /disconnect: 500 boom');
    expect(derive(store.state).blocked).toBe(true);
  });

  it('names what keeps a connected tunnel from working, and nothing otherwise', () => {
    const { store } = makeStore();
    const cases: [StatusInfo, ReturnType<typeof derive>['trouble']][] = [
      [{ ...connected(1, 1), health: 'server_unreachable' }, 'server_unreachable'],
      [{ ...connected(1, 1), health: 'no_network' }, 'no_network'],
      [{ ...connected(1, 1), health: 'recovering' }, 'recovering'],
      [{ ...connected(1, 1), health: 'ok' }, null],
      // An older helper says nothing; a newer one may say what this page cannot name.
      [connected(1, 1), null],
      [{ ...connected(1, 1), health: 'something_new' as never }, null],
      // Only a connected tunnel has a health.
      [{ ...off, health: 'server_unreachable' }, null],
    ];
    for (const [status, want] of cases) {
      store.set({ boot: boot(), status });
      expect(derive(store.state).trouble, JSON.stringify(status)).toBe(want);
    }
  });
});

describe('dialog actions', () => {
  it('sets ad blocking at once without waiting for the controller', () => {
    const { api, store } = makeStore();
    store.set({ boot: boot({ ad_block: false }) });
    api.SetAdBlock.mockReturnValueOnce(new Promise(() => {}));
    store.setAdBlock(true);
    expect(store.state.boot!.ad_block).toBe(true);
    store.setAdBlock(false);
    expect(api.SetAdBlock.mock.calls).toEqual([[true], [false]]);
  });

  it('refreshes the list, then the record and the pings; a failed refresh changes nothing', async () => {
    const { api, store } = makeStore();
    const kept = boot();
    store.set({ boot: kept, pings: { '1': 10 } });
    api.RefreshServers.mockRejectedValueOnce('http 502: Bad Gateway');
    await store.refreshList();
    expect(store.state.boot).toBe(kept);
    expect(api.Bootstrap).not.toHaveBeenCalled();

    api.RefreshServers.mockResolvedValueOnce([srv(9)]);
    api.Bootstrap.mockResolvedValueOnce(boot({ servers: [srv(9)] }));
    api.PingAll.mockResolvedValueOnce({ '9': 33 });
    await store.refreshList();
    expect(store.state.boot!.servers!.map((s) => s.id)).toEqual([9]);
    expect(store.state.pings).toEqual({ '9': 33 });
  });
});

describe('start-up record with an error', () => {
  const unreachable = boot({ servers: null, error: 'не удалось связаться с сервером' });

  it('asks again, takes the new record and chooses the selection as at start-up', async () => {
    const { api, store } = makeStore();
    api.Bootstrap.mockResolvedValueOnce(unreachable).mockResolvedValueOnce(boot({ last_server_id: 3 }));
    api.PingAll.mockResolvedValue({ '3': 20 });
    await store.bootstrap();
    expect(store.state.boot?.error).toBe('не удалось связаться с сервером');
    expect(store.state.selected).toBe(-1);
    await store.retryBootstrap();
    expect(store.state.boot?.error).toBe('');
    expect(store.state.boot?.servers).toHaveLength(3);
    expect(store.state.selected).toBe(3);
    expect(store.state.pings).toEqual({ '3': 20 });
    expect(store.state.bootRetrying).toBe(false);
  });

  it('keeps the record and its error when the call fails, and runs one retry at a time', async () => {
    const { api, store } = makeStore();
    api.Bootstrap.mockResolvedValueOnce(unreachable);
    api.PingAll.mockResolvedValue({});
    await store.bootstrap();
    const pending = deferred<BootstrapResult>();
    api.Bootstrap.mockReturnValueOnce(pending.promise);
    const first = store.retryBootstrap();
    expect(store.state.bootRetrying).toBe(true);
    await store.retryBootstrap();
    expect(api.Bootstrap).toHaveBeenCalledTimes(2);
    pending.reject('binding gone');
    await first;
    expect(store.state.boot?.error).toBe('не удалось связаться с сервером');
    expect(store.state.bootRetrying).toBe(false);
  });

  it('is mended by a focus refresh that succeeds, as Retry would; one that fails again keeps it', async () => {
    const { api, store } = makeStore();
    api.Bootstrap.mockResolvedValueOnce(unreachable).mockResolvedValueOnce(unreachable).mockResolvedValueOnce(boot({ last_server_id: 2 }));
    api.PingAll.mockResolvedValue({ '2': 15 });
    await store.bootstrap();
    await store.refreshVersion();
    expect(store.state.boot?.error).toBe('не удалось связаться с сервером');
    await store.refreshVersion();
    expect(store.state.boot?.error).toBe('');
    expect(store.state.boot?.servers).toHaveLength(3);
    expect(store.state.selected).toBe(2);
    expect(store.state.pings).toEqual({ '2': 15 });
  });

  it('keeps a selection made while servers were known', async () => {
    const { api, store } = makeStore();
    api.Bootstrap.mockResolvedValueOnce(boot()).mockResolvedValueOnce(boot({ last_server_id: 1 }));
    api.PingAll.mockResolvedValue({});
    await store.bootstrap();
    await store.pick(3);
    await store.retryBootstrap();
    expect(store.state.selected).toBe(3);
  });
});

describe('the button and the headline', () => {
  it('tell one story: never "Protected" while the tunnel carries nothing or traffic is held', () => {
    const { store } = makeStore();
    const unreachable: StatusInfo = { ...connected(1, 1), health: 'server_unreachable' };
    const cases: [string, StatusInfo, 'none' | 'connect' | 'disconnect', string, string, string][] = [
      ['off', off, 'none', 'unprotected', 'off', 'power-off'],
      ['connecting', { ...off, state: 'connecting' }, 'none', 'connecting', 'mid', 'power-connecting'],
      ['works', { ...connected(1, 1), health: 'ok' }, 'none', 'protected', 'on', 'power-on'],
      ['older helper', connected(1, 1), 'none', 'protected', 'on', 'power-on'],
      ['server down', unreachable, 'none', 'stateServerProblem', 'warn', 'power-trouble'],
      ['no network', { ...connected(1, 1), health: 'no_network' }, 'none', 'stateNoNetwork', 'warn', 'power-trouble'],
      ['moving', { ...connected(1, 1), health: 'recovering' }, 'none', 'stateRecovering', 'warn', 'power-trouble'],
      ['unknown health', { ...connected(1, 1), health: 'later' as never }, 'none', 'protected', 'on', 'power-on'],
      ['held back', { ...off, blocked: true }, 'none', 'blocked', 'warn', 'power-held'],
      ['held back, reconnecting', { ...off, state: 'connecting', blocked: true }, 'none', 'blocked', 'warn', 'power-connecting'],
      // A server switch out of trouble: the new connect shows, not the old server's health.
      ['switching', unreachable, 'connect', 'connecting', 'on', 'power-connecting'],
      ['disconnecting', unreachable, 'disconnect', 'disconnecting', 'mid', 'power-on'],
    ];
    for (const [name, status, busy, key, look, power] of cases) {
      store.set({ boot: boot(), status, busy });
      expect(stateView(derive(store.state)), name).toEqual({ key, look, power });
    }
  });
});

describe('running in the background', () => {
  it('start with the system goes back, with the reason, when the entry cannot be written', async () => {
    const { api, store } = makeStore();
    store.set({ boot: boot() });
    await store.setStartAtLogin(true);
    expect(store.state.boot!.start_at_login).toBe(true);
    api.SetStartAtLogin.mockRejectedValueOnce('autostart: Permission denied');
    const off = store.setStartAtLogin(false);
    expect(store.state.boot!.start_at_login).toBe(false); // at once, before the answer
    await off;
    expect([store.state.boot!.start_at_login, store.state.error]).toEqual([true, 'autostart: Permission denied']);
    store.setConnectOnStart(true);
    expect([store.state.boot!.connect_on_start, api.SetConnectOnStart.mock.calls]).toEqual([true, [[true]]]);
    store.setStayConnected(true);
    expect([store.state.boot!.stay_connected, api.SetStayConnected.mock.calls]).toEqual([true, [[true]]]);
  });

  it('tells the controller the language at start and on every change, for the tray', async () => {
    const { api, store } = makeStore();
    api.Bootstrap.mockResolvedValue(boot());
    api.PingAll.mockResolvedValue({});
    await store.bootstrap();
    store.setLang('ru');
    expect(api.SetLanguage.mock.calls).toEqual([['en'], ['ru']]);
  });
});

describe('after the computer wakes', () => {
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it('measures the latencies again once the tunnel works, and not for an ordinary tick', async () => {
    const { api, store, clock } = makeStore();
    store.set({ pings: { '1': 30 } });
    api.Status.mockResolvedValue({ ...connected(0, 0, 1), health: 'ok' });
    api.PingAll.mockResolvedValue({ '1': 45 });
    for (let i = 0; i < 3; i++) {
      clock.now += 1000;
      await store.tick();
    }
    await flush();
    expect(api.PingAll).not.toHaveBeenCalled();

    // The night: the status says the tunnel is finding its way back, then that it works.
    clock.now += 8 * 3600 * 1000;
    api.Status.mockResolvedValueOnce({ ...connected(0, 0, 1), health: 'recovering' });
    await store.tick();
    await flush();
    expect(api.PingAll).not.toHaveBeenCalled();
    expect(store.state.status.health).toBe('recovering');
    clock.now += 1000;
    await store.tick();
    await flush();
    expect(api.PingAll).toHaveBeenCalledTimes(1);
    expect(store.state.pings).toEqual({ '1': 45 });
    clock.now += 10_000;
    await store.tick();
    await flush();
    expect(api.PingAll).toHaveBeenCalledTimes(1);
  });

  it('keeps the last figures while no server answers, and tries again for a while', async () => {
    const { api, store, clock } = makeStore();
    store.set({ pings: { '1': 30 } });
    api.Status.mockResolvedValue(off);
    api.PingAll.mockResolvedValue({ '1': -1 });
    clock.now += 3600 * 1000;
    await store.tick();
    await flush();
    expect(api.PingAll).toHaveBeenCalledTimes(1);
    expect(store.state.pings).toEqual({ '1': 30 });
    // At most every few seconds, and only for a minute after the wake.
    for (let i = 0; i < 80; i++) {
      clock.now += 1000;
      await store.tick();
      await flush();
    }
    const tries = api.PingAll.mock.calls.length;
    expect(tries).toBeGreaterThan(5);
    expect(tries).toBeLessThan(20);
    expect(store.state.pings).toEqual({ '1': 30 });
  });
});

describe('sites that bypass the tunnel', () => {
  it('offers the country switch only while the service sends a list', () => {
    expect(remoteBypassOffered(null)).toBe(false);
    expect(remoteBypassOffered(boot())).toBe(false);
    expect(remoteBypassOffered(boot({}, { bypass_domains: [], bypass_networks: null }))).toBe(false);
    expect(remoteBypassOffered(boot({}, { bypass_domains: null, bypass_networks: ['203.0.113.0/24'] }))).toBe(true);
    expect(remoteBypassOffered(boot({}, { bypass_domains: ['ru'] }))).toBe(true);
  });

  it('sends a typed entry in its written form and shows the list the controller answers', async () => {
    const { api, store } = makeStore();
    store.set({ boot: boot({ bypass_user: [] }) });
    const after = [{ kind: 'domain', value: 'xn--e1afmkfd.xn--p1ai', way: 'tunnel' }];
    api.AddBypassEntry.mockResolvedValueOnce(after);
    expect(await store.addBypassEntry(' Пример.РФ ', 'tunnel')).toEqual({});
    expect(api.AddBypassEntry).toHaveBeenCalledWith('domain', 'xn--e1afmkfd.xn--p1ai', 'tunnel');
    expect(store.state.boot?.bypass_user).toEqual(after);

    api.RemoveBypassEntry.mockResolvedValueOnce([]);
    expect(await store.removeBypassEntry('domain', 'xn--e1afmkfd.xn--p1ai')).toEqual({});
    expect(api.RemoveBypassEntry).toHaveBeenCalledWith('domain', 'xn--e1afmkfd.xn--p1ai');
    expect(store.state.boot?.bypass_user).toEqual([]);
  });

  it('refuses a bad or listed entry in the page without a call', async () => {
    const { api, store } = makeStore();
    store.set({ boot: boot({ bypass_user: [{ kind: 'network', value: '10.0.0.0/8', way: 'direct' }] }) });
    expect(await store.addBypassEntry('a..b', 'direct')).toEqual({ problem: 'bad-name' });
    expect(await store.addBypassEntry('10.0.0.0/99', 'direct')).toEqual({ problem: 'bad-network' });
    expect(await store.addBypassEntry('10.9.9.9/8', 'tunnel')).toEqual({ problem: 'duplicate' });
    expect(api.AddBypassEntry).not.toHaveBeenCalled();
  });

  it('shows a change the session did not take as an error, with the saved list read again', async () => {
    const { api, store } = makeStore();
    store.set({ boot: boot({ bypass_user: [], bypass_remote: true }) });
    const saved: BypassEntry[] = [{ kind: 'network', value: '192.168.0.0/16', way: 'direct' }];
    api.AddBypassEntry.mockRejectedValueOnce('helper POST /bypass: 500 engine stopped');
    api.Bootstrap.mockResolvedValueOnce(boot({ bypass_user: saved }));
    expect(await store.addBypassEntry('192.168.0.0/16', 'direct')).toEqual({ error: 'helper POST /bypass: 500 engine stopped' });
    expect(store.state.boot?.bypass_user).toEqual(saved);

    // The switch keeps the new value: the choice was saved.
    api.SetBypassRemote.mockRejectedValueOnce('helper POST /bypass: 500 engine stopped');
    expect(await store.setBypassRemote(false)).toBe('helper POST /bypass: 500 engine stopped');
    expect(store.state.boot?.bypass_remote).toBe(false);
    expect(api.SetBypassRemote).toHaveBeenCalledWith(false);
  });
});
