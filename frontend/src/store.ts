// Page-wide state and the actions that change it. The view redraws from this on every change.

import { errorText, type BootstrapResult, type Controller, type PingTable, type Server, type StatusInfo, type TunnelHealth } from './controller';
import { parseEntry, type BypassEntry, type BypassKind, type BypassWay, type EntryProblem } from './bypass';
import { compareVersions } from './format';
import { saveLang, type Key, type Lang } from './i18n';
import { WAKE_GAP_MS, WAKE_PING_EVERY_MS, WAKE_PING_FOR_MS } from './settings';

export type Dialog = 'none' | 'servers' | 'settings' | 'support';
export type Busy = 'none' | 'connect' | 'disconnect';

export interface Sample {
  rx: number;
  tx: number;
  /** Milliseconds on the page clock. */
  at: number;
}

export interface PageState {
  boot: BootstrapResult | null;
  status: StatusInfo;
  pings: PingTable;
  selected: number;
  dialog: Dialog;
  busy: Busy;
  error: string;
  down: number;
  up: number;
  /** Time of the last status poll, ms on the page clock (Unix epoch). */
  lastPoll: number;
  lang: Lang;
  sample: Sample | null;
  /** A new start-up record is being asked for after the last one reported an error. */
  bootRetrying: boolean;
  /** The update started from the settings dialog; it outlives the dialog. */
  update: UpdateState;
}

export interface UpdateState {
  running: boolean;
  /** It succeeded: the application restarts shortly. */
  done: boolean;
  /** The last attempt's rejection; empty when none. */
  error: string;
}

export const noUpdate: UpdateState = { running: false, done: false, error: '' };

export const OTHER_VPN_MARK = 'другой активный VPN';

export const initialStatus: StatusInfo = { state: 'disconnected', since: 0, rx_bytes: 0, tx_bytes: 0 };

/** Speeds from the previous sample and a new status; counters that went down give 0, never less. */
export function nextTraffic(
  sample: Sample | null,
  status: StatusInfo,
  now: number,
  prev: { down: number; up: number },
): { down: number; up: number; sample: Sample | null } {
  if (status.state !== 'connected') return { down: 0, up: 0, sample: null };
  let { down, up } = prev;
  if (sample) {
    const dt = (now - sample.at) / 1000;
    if (dt > 0) {
      down = Math.max(0, (status.rx_bytes - sample.rx) / dt);
      up = Math.max(0, (status.tx_bytes - sample.tx) / dt);
    }
  }
  return { down, up, sample: { rx: status.rx_bytes, tx: status.tx_bytes, at: now } };
}

/** The selection after start-up: the last server used, else the default one, else Auto (-1). */
export function initialSelection(boot: BootstrapResult): number {
  if (boot.last_server_id >= 0) return boot.last_server_id;
  const def = (boot.servers ?? []).find((s) => s.is_default);
  return def ? def.id : -1;
}

export function shownServer(servers: Server[] | null | undefined, selected: number): Server | null {
  const list = servers ?? [];
  return list.find((s) => s.id === selected) ?? list.find((s) => s.is_default) ?? list[0] ?? null;
}

export function updateAvailable(boot: BootstrapResult | null): boolean {
  const latest = boot?.config?.desktop_version ?? '';
  return !!boot && latest !== '' && compareVersions(boot.version, latest) < 0;
}

/** Whether the service sends a country list, so its switch is offered. */
export function remoteBypassOffered(boot: BootstrapResult | null): boolean {
  const c = boot?.config;
  return (c?.bypass_domains?.length ?? 0) + (c?.bypass_networks?.length ?? 0) > 0;
}

export function updateRequired(boot: BootstrapResult | null): boolean {
  const min = boot?.config?.min_version ?? '';
  return !!boot && min !== '' && compareVersions(boot.version, min) < 0;
}

/** An unknown health text (from a newer helper) is no trouble the page can name. */
function troubleOf(h: string | undefined): Derived['trouble'] {
  return h === 'no_network' || h === 'recovering' || h === 'server_unreachable' ? h : null;
}

export interface Derived {
  connected: boolean;
  connecting: boolean;
  disconnecting: boolean;
  /** The kill switch holds traffic back because the tunnel is down. */
  blocked: boolean;
  /** What keeps the connected tunnel from carrying traffic now, or null when nothing does. */
  trouble: Exclude<TunnelHealth, 'ok'> | null;
  server: Server | null;
  updateAvailable: boolean;
  screen: 'update-required' | 'loading' | 'main';
}

export function derive(s: PageState): Derived {
  const connected = s.status.state === 'connected';
  return {
    connected,
    connecting: s.status.state === 'connecting' || s.busy === 'connect',
    disconnecting: s.busy === 'disconnect',
    blocked: !connected && !!s.status.blocked,
    trouble: connected ? troubleOf(s.status.health) : null,
    server: shownServer(s.boot?.servers, s.selected),
    updateAvailable: updateAvailable(s.boot),
    screen: updateRequired(s.boot) ? 'update-required' : s.boot ? 'main' : 'loading',
  };
}

/** What the connect button and the headline under it show. */
export interface StateView {
  /** String-table key of the headline. */
  key: Key;
  /** Colour of the headline: green, sky blue, amber or plain. */
  look: 'on' | 'mid' | 'warn' | 'off';
  /** The connect button's look. */
  power: 'power-on' | 'power-connecting' | 'power-trouble' | 'power-held' | 'power-off';
}

const troubleKey: Record<Exclude<TunnelHealth, 'ok'>, Key> = {
  server_unreachable: 'stateServerProblem',
  no_network: 'stateNoNetwork',
  recovering: 'stateRecovering',
};

/**
 * One story for the button and the headline: a connected tunnel that carries no traffic is amber
 * and says why, never "Protected"; traffic the kill switch holds back is amber and says so.
 */
export function stateView(d: Derived): StateView {
  if (d.disconnecting) return { key: 'disconnecting', look: 'mid', power: d.connecting ? 'power-connecting' : 'power-on' };
  if (d.blocked) return { key: 'blocked', look: 'warn', power: d.connecting ? 'power-connecting' : 'power-held' };
  if (d.connecting) return { key: 'connecting', look: d.connected ? 'on' : 'mid', power: 'power-connecting' };
  if (d.connected && d.trouble) return { key: troubleKey[d.trouble], look: 'warn', power: 'power-trouble' };
  if (d.connected) return { key: 'protected', look: 'on', power: 'power-on' };
  return { key: 'unprotected', look: 'off', power: 'power-off' };
}

export class PageStore {
  state: PageState;
  private listeners = new Set<() => void>();
  /** Identifies the connect or disconnect call that owns the busy action. */
  private busyToken = 0;
  /** A status call is out. */
  private polling = false;
  /** The last tick of the status poll's timer, ms on the page clock. */
  private lastTick: number;
  /** When the page last saw the computer wake; 0 when no new measure of the latencies is due. */
  private wokeAt = 0;
  private wakePingAt = 0;
  private wakePinging = false;

  constructor(
    readonly api: Controller,
    lang: Lang,
    private readonly now: () => number = Date.now,
  ) {
    this.state = {
      boot: null,
      status: initialStatus,
      pings: {},
      selected: -1,
      dialog: 'none',
      busy: 'none',
      error: '',
      down: 0,
      up: 0,
      lastPoll: now(),
      lang,
      sample: null,
      bootRetrying: false,
      update: noUpdate,
    };
    this.lastTick = now();
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  set(patch: Partial<PageState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  /** Start-up: fetch the boot record, choose the selection, then measure the servers. */
  async bootstrap(): Promise<void> {
    this.api.SetLanguage(this.state.lang).catch(() => {});
    const boot = await this.api.Bootstrap();
    this.set({ boot, selected: initialSelection(boot) });
    await this.ping();
  }

  async ping(): Promise<void> {
    try {
      const pings = await this.api.PingAll();
      this.set({ pings: pings ?? {} });
    } catch {
      // The last table stays on screen.
    }
  }

  /**
   * One status call at a time: a tick while the last one is still out is skipped. A helper that
   * stops answering then holds one call, not one more every second, and a quit has at most that
   * one to abandon.
   */
  async poll(): Promise<void> {
    if (this.polling) return;
    this.polling = true;
    let status: StatusInfo;
    try {
      status = await this.api.Status();
    } catch {
      return;
    } finally {
      this.polling = false;
    }
    this.applyStatus(status);
  }

  /**
   * One tick of the status poll's timer. A tick long after the last one follows a sleep: the
   * status is read at once as always, and the latencies are measured again once the network is
   * back (pingAfterWake).
   */
  tick(): Promise<void> {
    const now = this.now();
    if (now - this.lastTick > WAKE_GAP_MS) {
      this.wokeAt = now;
      this.wakePingAt = 0;
    }
    this.lastTick = now;
    return this.poll();
  }

  private applyStatus(status: StatusInfo): void {
    const now = this.now();
    const traffic = nextTraffic(this.state.sample, status, now, this.state);
    this.set({ status, lastPoll: now, ...traffic });
    this.pingAfterWake(status, now);
  }

  /**
   * After a wake, a measure while the tunnel is still finding its way back, or the Wi-Fi still
   * joining, would show every server as silent: the figures are measured once the status says the
   * tunnel works (or none is up), and a table in which no server answered is tried again rather
   * than shown. Past WAKE_PING_FOR_MS the last figures stay.
   */
  private pingAfterWake(status: StatusInfo, now: number): void {
    if (!this.wokeAt) return;
    if (now - this.wokeAt > WAKE_PING_FOR_MS) {
      this.wokeAt = 0;
      return;
    }
    const settled = status.state !== 'connected' || !status.health || status.health === 'ok';
    if (!settled || this.wakePinging) return;
    if (this.wakePingAt && now - this.wakePingAt < WAKE_PING_EVERY_MS) return;
    this.wakePingAt = now;
    this.wakePinging = true;
    const wokeAt = this.wokeAt;
    this.api
      .PingAll()
      .then((pings) => {
        const table = pings ?? {};
        if (this.wokeAt !== wokeAt || !Object.values(table).some((ms) => ms >= 0)) return;
        this.wokeAt = 0;
        this.set({ pings: table });
      })
      .catch(() => {})
      .finally(() => {
        this.wakePinging = false;
      });
  }

  /**
   * The version fields of the kept record follow the controller; everything else stays. A kept
   * record that reports a failed start-up is replaced whole by one that does not, as the Retry
   * button would: the error box goes and the list fills.
   */
  async refreshVersion(): Promise<void> {
    let fresh: BootstrapResult;
    try {
      fresh = await this.api.Bootstrap();
    } catch {
      return;
    }
    const boot = this.state.boot;
    if (!boot || !fresh?.config) return;
    if (boot.error !== '' && !fresh.error) {
      await this.takeBoot(fresh);
      return;
    }
    const { desktop_version, min_version } = fresh.config;
    if (desktop_version === boot.config.desktop_version && min_version === boot.config.min_version) return;
    this.set({ boot: { ...boot, config: { ...boot.config, desktop_version, min_version } } });
  }

  /**
   * After a start-up record that carries an error (the control plane was unreachable): ask again,
   * take the new record whole, choose the selection as at start-up when no server was known, and
   * measure the servers. A failed call keeps the record and its error on screen.
   */
  async retryBootstrap(): Promise<void> {
    if (this.state.bootRetrying) return;
    const hadServers = (this.state.boot?.servers ?? []).length > 0;
    this.set({ bootRetrying: true });
    let boot: BootstrapResult;
    try {
      boot = await this.api.Bootstrap();
    } catch {
      this.set({ bootRetrying: false });
      return;
    }
    this.set({ bootRetrying: false });
    await this.takeBoot(boot, hadServers);
  }

  /** A whole new start-up record: the selection as at start-up when no server was known, then pings. */
  private async takeBoot(boot: BootstrapResult, hadServers = (this.state.boot?.servers ?? []).length > 0): Promise<void> {
    this.set({ boot, ...(hadServers ? {} : { selected: initialSelection(boot) }) });
    await this.ping();
  }

  /**
   * The update of the settings dialog. Its state lives here, not in the dialog, so a dialog opened
   * again during the download still shows it running; a press while one runs does nothing.
   */
  async runUpdate(): Promise<void> {
    if (this.state.update.running) return;
    this.set({ update: { running: true, done: false, error: '' } });
    try {
      await this.api.UpdateApp();
      // The controller quits shortly and the new version starts; the button stays disabled.
      this.set({ update: { running: true, done: true, error: '' } });
    } catch (e) {
      this.set({ update: { running: false, done: false, error: errorText(e) } });
    }
  }

  /** Replaces the whole boot record (settings dialog, list refresh); failures keep the old one. */
  async reloadBoot(): Promise<boolean> {
    try {
      const boot = await this.api.Bootstrap();
      this.set({ boot });
      return true;
    } catch {
      return false;
    }
  }

  private claimBusy(busy: Busy): number {
    this.busyToken++;
    this.set({ busy });
    return this.busyToken;
  }

  private releaseBusy(token: number): void {
    // A later press may have taken over (a disconnect during a pending connect); leave its state.
    if (token === this.busyToken) this.set({ busy: 'none' });
  }

  private async connectTo(id: number): Promise<void> {
    const token = this.claimBusy('connect');
    try {
      await this.api.Connect(id);
      try {
        this.applyStatus(await this.api.Status());
      } catch {
        // The next poll brings the state.
      }
    } catch (e) {
      this.set({ error: errorText(e) });
    } finally {
      this.releaseBusy(token);
    }
  }

  async pressConnect(): Promise<void> {
    this.set({ error: '' });
    const d = derive(this.state);
    if (d.connected || d.connecting) {
      const token = this.claimBusy('disconnect');
      try {
        await this.api.Disconnect();
      } catch {
        // The next poll shows the real state.
      } finally {
        this.releaseBusy(token);
      }
      return;
    }
    await this.connectTo(this.state.selected);
  }

  /** Ends a session whose kill switch holds traffic back, so traffic flows directly again. */
  async disconnect(): Promise<void> {
    this.set({ error: '' });
    const token = this.claimBusy('disconnect');
    try {
      await this.api.Disconnect();
      try {
        this.applyStatus(await this.api.Status());
      } catch {
        // The next poll brings the state.
      }
    } catch (e) {
      this.set({ error: errorText(e) });
    } finally {
      this.releaseBusy(token);
    }
  }

  async retry(): Promise<void> {
    this.set({ error: '' });
    await this.connectTo(this.state.selected);
  }

  /** A pick from the server list; while connected it reconnects to the new server. */
  async pick(id: number): Promise<void> {
    this.set({ selected: id, dialog: 'none' });
    if (this.state.status.state === 'connected') await this.connectTo(id);
  }

  openServers(): void {
    this.set({ dialog: 'servers' });
    void this.ping();
  }

  open(dialog: Dialog): void {
    this.set({ dialog });
  }

  close(): void {
    this.set({ dialog: 'none' });
  }

  setLang(lang: Lang): void {
    saveLang(lang);
    this.set({ lang });
    this.api.SetLanguage(lang).catch(() => {});
  }

  setAdBlock(on: boolean): void {
    this.api.SetAdBlock(on).catch(() => {});
    const boot = this.state.boot;
    if (boot) this.set({ boot: { ...boot, ad_block: on } });
  }

  setKillSwitch(on: boolean): void {
    this.api.SetKillSwitch(on).catch(() => {});
    const boot = this.state.boot;
    if (boot) this.set({ boot: { ...boot, kill_switch: on } });
  }

  setAllowLAN(on: boolean): void {
    this.api.SetAllowLAN(on).catch(() => {});
    const boot = this.state.boot;
    if (boot) this.set({ boot: { ...boot, allow_lan: on } });
  }

  /**
   * Start with the system writes a file in the user's session, which can fail: the switch shows
   * the new value at once and goes back, with the reason in the error box, when it did not take.
   */
  async setStartAtLogin(on: boolean): Promise<void> {
    const patch = (v: boolean) => {
      const boot = this.state.boot;
      if (boot) this.set({ boot: { ...boot, start_at_login: v } });
    };
    patch(on);
    try {
      await this.api.SetStartAtLogin(on);
    } catch (e) {
      patch(!on);
      this.set({ error: errorText(e) });
    }
  }

  setConnectOnStart(on: boolean): void {
    this.api.SetConnectOnStart(on).catch(() => {});
    const boot = this.state.boot;
    if (boot) this.set({ boot: { ...boot, connect_on_start: on } });
  }

  setStayConnected(on: boolean): void {
    this.api.SetStayConnected(on).catch(() => {});
    const boot = this.state.boot;
    if (boot) this.set({ boot: { ...boot, stay_connected: on } });
  }

  async refreshList(): Promise<void> {
    try {
      await this.api.RefreshServers();
    } catch {
      return;
    }
    await this.reloadBoot();
    await this.ping();
  }

  /**
   * The country list's switch shows the new value at once and keeps it: the choice is saved
   * even when the running session did not take it, which the resolved text then says.
   */
  async setBypassRemote(on: boolean): Promise<string> {
    const boot = this.state.boot;
    if (boot) this.set({ boot: { ...boot, bypass_remote: on } });
    try {
      await this.api.SetBypassRemote(on);
      return '';
    } catch (e) {
      return errorText(e);
    }
  }

  /**
   * Adds what the user typed to their exceptions. A text that is not a site or a network, or one
   * already listed, is refused here with its problem and nothing is sent. A controller error
   * after the change was saved (the running session did not take it) comes back as `error`,
   * with the list read again.
   */
  async addBypassEntry(typed: string, way: BypassWay): Promise<{ problem?: EntryProblem; error?: string }> {
    const parsed = parseEntry(typed, this.state.boot?.bypass_user ?? []);
    if (!parsed.ok) return { problem: parsed.problem };
    return this.changeBypass(() => this.api.AddBypassEntry(parsed.kind, parsed.value, way));
  }

  async removeBypassEntry(kind: BypassKind, value: string): Promise<{ error?: string }> {
    return this.changeBypass(() => this.api.RemoveBypassEntry(kind, value));
  }

  private async changeBypass(call: () => Promise<BypassEntry[]>): Promise<{ error?: string }> {
    try {
      const list = await call();
      const boot = this.state.boot;
      if (boot) this.set({ boot: { ...boot, bypass_user: list ?? [] } });
      return {};
    } catch (e) {
      await this.reloadBoot();
      return { error: errorText(e) };
    }
  }

  openURL(url: string): void {
    this.api.OpenURL(url).catch(() => {});
  }
}
