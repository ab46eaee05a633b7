// A stand-in for the desktop controller with scripted behaviour, for the development server and
// the browser tests. It answers like the real one: JSON-shaped records, rejections as plain
// Russian texts where the real controller makes them.

import type { BypassEntry } from '../src/bypass';
import type { AppConfig, BootstrapResult, Controller, OutsideApps, PingTable, Server, StatusInfo, SupportTicket, TunnelHealth } from '../src/controller';

export const OTHER_VPN_ERROR =
  'обнаружен другой активный VPN (utun4). Откройте его приложение и нажмите «Отключить», затем нажмите «Повторить». Два VPN одновременно работать не могут';

export interface Scenario {
  version: string;
  platform: string;
  config: Partial<AppConfig>;
  servers: Server[] | null;
  adBlock: boolean;
  killSwitch: boolean;
  allowLan: boolean;
  startAtLogin: boolean;
  connectOnStart: boolean;
  stayConnected: boolean;
  bypassRemote: boolean;
  bypassUser: BypassEntry[];
  /** The bypass operations save the change, then reject with this text (the session did not take it). */
  bypassError: string;
  /** "Apps outside the VPN": what the controller lists (not offered by default, as on macOS). */
  outsideApps: OutsideApps;
  /** SetOutsideApp rejects with this text when set. */
  outsideAppError?: string;
  /** SetStartAtLogin rejects with this text; empty: it succeeds. */
  startAtLoginError: string;
  lastServerId: number;
  /** Bootstrap answers after this delay; with holdBootstrap it waits for releaseBootstrap(). */
  bootstrapDelayMs: number;
  holdBootstrap: boolean;
  bootstrapError: string;
  /** The record's own error text, as the controller reports an unreachable service. */
  bootRecordError: string;
  pings: PingTable;
  pingDelayMs: number;
  connectDelayMs: number;
  /** Connect fails with this text for the given server id ("*" for every server). */
  connectErrors: Record<string, string>;
  disconnectDelayMs: number;
  refreshError: string;
  /** The helper's health of the connected tunnel; absent from an older helper. */
  health?: TunnelHealth;
  /** Bytes per second added to the counters while connected. */
  rxRate: number;
  txRate: number;
  tickets: SupportTicket[];
  submitError: string;
  adminReplyDelayMs: number;
  adminReply: string;
  historyError: string;
  updateDelayMs: number;
  updateError: string;
}

export interface Call {
  op: keyof Controller;
  args: unknown[];
  at: number;
}

export function server(id: number, name: string, flag: string, country: string, extra: Partial<Server> = {}): Server {
  return {
    id,
    name,
    country,
    flag,
    is_default: false,
    online: true,
    host: `vpn${id}.quorvantis.test`,
    port: 443,
    uuid: '6ba7b810-9dad-11d1-80b4-00c04fd430c8',
    public_key: 'jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0',
    short_id: '6ba85179e30d4fc2',
    server_name: 'www.example.com',
    ...extra,
  };
}

export function defaultScenario(): Scenario {
  return {
    version: '0.23',
    platform: 'darwin',
    config: {
      desktop_version: '0.23',
      min_version: '0.20',
      notice: '',
      bypass_domains: ['ru', 'xn--p1ai', 'su'],
      bypass_networks: ['203.0.113.0/24'],
    },
    servers: [
      server(1, 'Amsterdam', '\u{1F1F3}\u{1F1F1}', 'Netherlands', { is_default: true }),
      server(2, 'Frankfurt', '\u{1F1E9}\u{1F1EA}', 'Germany'),
      server(3, 'Helsinki', '\u{1F1EB}\u{1F1EE}', 'Finland'),
      server(4, 'Stockholm', '\u{1F1F8}\u{1F1EA}', 'Sweden'),
      server(5, 'Warsaw', '\u{1F1F5}\u{1F1F1}', 'Poland'),
      server(6, 'Tokyo (other VPN)', '\u{1F1EF}\u{1F1F5}', 'Japan'),
      server(7, 'Lab node', '', 'Testland'),
    ],
    adBlock: false,
    killSwitch: false,
    allowLan: true,
    startAtLogin: false,
    connectOnStart: false,
    stayConnected: false,
    bypassRemote: true,
    bypassUser: [],
    bypassError: '',
    outsideApps: { supported: false, apps: [] },
    startAtLoginError: '',
    lastServerId: -1,
    bootstrapDelayMs: 400,
    holdBootstrap: false,
    bootstrapError: '',
    bootRecordError: '',
    pings: { '1': 42, '2': 95, '3': 170, '4': -1, '6': 230 },
    pingDelayMs: 300,
    connectDelayMs: 1200,
    connectErrors: { '6': OTHER_VPN_ERROR, '7': 'helper POST /connect: 500 resolve vpn7.quorvantis.test: no such host' },
    disconnectDelayMs: 300,
    refreshError: '',
    rxRate: 1_900_000,
    txRate: 240_000,
    tickets: [],
    submitError: '',
    adminReplyDelayMs: 3000,
    adminReply: 'Здравствуйте! Мы получили ваше обращение и уже разбираемся.',
    historyError: '',
    updateDelayMs: 1500,
    updateError: '',
  };
}

const clone = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

const fullConfig = (c: Partial<AppConfig>): AppConfig => ({
  min_version: '',
  notice: '',
  tunnel_mtu: 1280,
  dns_servers: ['1.1.1.1', '8.8.8.8'],
  control_hosts: null,
  control_ips: null,
  desktop_version: '',
  ...c,
});

export class Standin {
  scenario: Scenario;
  calls: Call[] = [];
  private state: StatusInfo['state'] = 'disconnected';
  private since = 0;
  private blocked = false;
  private connectedAt = 0;
  private releaseBoot: (() => void) | null = null;
  private bootGate: Promise<void> | null = null;
  private nextTicketId = 100;
  private nextMessageId = 1000;
  readonly App: Controller;

  constructor(overrides: Partial<Scenario> = {}) {
    this.scenario = { ...defaultScenario(), ...clone(overrides) };
    if (this.scenario.holdBootstrap) this.bootGate = new Promise((r) => (this.releaseBoot = r));
    const self = this;
    const record = <A extends unknown[], R>(op: keyof Controller, fn: (...a: A) => Promise<R>) =>
      (...args: A): Promise<R> => {
        self.calls.push({ op, args: clone(args), at: Date.now() });
        return fn(...args);
      };
    this.App = {
      Bootstrap: record('Bootstrap', () => this.bootstrap()),
      RefreshServers: record('RefreshServers', () => this.refreshServers()),
      PingAll: record('PingAll', () => this.pingAll()),
      Connect: record('Connect', (id: number) => this.connect(id)),
      Disconnect: record('Disconnect', () => this.disconnect()),
      Status: record('Status', async () => this.status()),
      SetAdBlock: record('SetAdBlock', async (on: boolean) => {
        this.scenario.adBlock = on;
      }),
      SetKillSwitch: record('SetKillSwitch', async (on: boolean) => {
        this.scenario.killSwitch = on;
      }),
      SetAllowLAN: record('SetAllowLAN', async (on: boolean) => {
        this.scenario.allowLan = on;
      }),
      SetStartAtLogin: record('SetStartAtLogin', async (on: boolean) => {
        if (this.scenario.startAtLoginError) throw this.scenario.startAtLoginError;
        this.scenario.startAtLogin = on;
      }),
      SetConnectOnStart: record('SetConnectOnStart', async (on: boolean) => {
        this.scenario.connectOnStart = on;
      }),
      SetStayConnected: record('SetStayConnected', async (on: boolean) => {
        this.scenario.stayConnected = on;
      }),
      OutsideApps: record('OutsideApps', async () => clone(this.scenario.outsideApps)),
      SetOutsideApp: record('SetOutsideApp', async (id: string, on: boolean) => {
        if (this.scenario.outsideAppError) throw this.scenario.outsideAppError;
        for (const a of this.scenario.outsideApps.apps ?? []) if (a.id === id) a.outside = on;
      }),
      SetLanguage: record('SetLanguage', async () => {}),
      SetBypassRemote: record('SetBypassRemote', async (on: boolean) => {
        this.scenario.bypassRemote = on;
        if (this.scenario.bypassError) throw this.scenario.bypassError;
      }),
      AddBypassEntry: record('AddBypassEntry', async (kind: BypassEntry['kind'], value: string, way: BypassEntry['way']) => {
        const list = this.scenario.bypassUser;
        if (list.some((e) => e.kind === kind && e.value === value)) throw `${value}: уже в списке`;
        list.push({ kind, value, way });
        if (this.scenario.bypassError) throw this.scenario.bypassError;
        return clone(list);
      }),
      RemoveBypassEntry: record('RemoveBypassEntry', async (kind: BypassEntry['kind'], value: string) => {
        this.scenario.bypassUser = this.scenario.bypassUser.filter((e) => !(e.kind === kind && e.value === value));
        if (this.scenario.bypassError) throw this.scenario.bypassError;
        return clone(this.scenario.bypassUser);
      }),
      SubmitSupport: record('SubmitSupport', (text: string) => this.submit(text)),
      SupportHistory: record('SupportHistory', () => this.history()),
      OpenURL: record('OpenURL', async () => {}),
      UpdateApp: record('UpdateApp', () => this.update()),
    };
  }

  /** Changes the script while the page runs. */
  set(patch: Partial<Scenario>): void {
    Object.assign(this.scenario, clone(patch));
  }

  /** The tunnel drops as if the helper died: with the kill switch on, traffic is held back. */
  dropTunnel(): void {
    this.blocked = this.state === 'connected' && this.scenario.killSwitch;
    this.state = 'disconnected';
    this.since = 0;
  }

  releaseBootstrap(): void {
    this.releaseBoot?.();
  }

  callsOf(op: keyof Controller): unknown[][] {
    return this.calls.filter((c) => c.op === op).map((c) => c.args);
  }

  private async bootstrap(): Promise<BootstrapResult> {
    const sc = this.scenario;
    if (this.bootGate) await this.bootGate;
    await sleep(sc.bootstrapDelayMs);
    if (sc.bootstrapError) throw sc.bootstrapError;
    return {
      config: fullConfig(sc.config),
      servers: sc.bootRecordError ? null : clone(sc.servers),
      ad_block: sc.adBlock,
      kill_switch: sc.killSwitch,
      allow_lan: sc.allowLan,
      start_at_login: sc.startAtLogin,
      connect_on_start: sc.connectOnStart,
      stay_connected: sc.stayConnected,
      bypass_remote: sc.bypassRemote,
      bypass_user: clone(sc.bypassUser),
      last_server_id: sc.lastServerId,
      platform: sc.platform,
      version: sc.version,
      error: sc.bootRecordError,
    };
  }

  private async refreshServers(): Promise<Server[] | null> {
    await sleep(300);
    if (this.scenario.refreshError) throw this.scenario.refreshError;
    return clone(this.scenario.servers);
  }

  private async pingAll(): Promise<PingTable> {
    await sleep(this.scenario.pingDelayMs);
    const table: PingTable = {};
    for (const s of this.scenario.servers ?? []) {
      const v = this.scenario.pings[String(s.id)];
      if (v !== undefined) table[String(s.id)] = v;
    }
    return table;
  }

  private pickServer(id: number): Server | null {
    const list = this.scenario.servers ?? [];
    return (id >= 0 ? list.find((s) => s.id === id) : undefined) ?? list.find((s) => s.is_default) ?? list[0] ?? null;
  }

  private async connect(id: number): Promise<void> {
    const srv = this.pickServer(id);
    if (!srv) throw 'нет доступных серверов';
    this.scenario.lastServerId = srv.id;
    // A switch between servers keeps reporting the old session until the new one is up, as the
    // helper answers status requests only after a bring-up has finished.
    if (this.state !== 'connected') this.state = 'connecting';
    await sleep(this.scenario.connectDelayMs);
    const err = this.scenario.connectErrors[String(srv.id)] ?? this.scenario.connectErrors['*'];
    if (err) {
      this.state = 'disconnected';
      throw err;
    }
    // A new session: counters start again from zero.
    this.state = 'connected';
    this.connectedAt = Date.now();
    this.since = Math.floor(this.connectedAt / 1000);
  }

  private async disconnect(): Promise<void> {
    await sleep(this.scenario.disconnectDelayMs);
    this.state = 'disconnected';
    this.since = 0;
    this.blocked = false;
  }

  private status(): StatusInfo {
    if (this.state !== 'connected') {
      return { state: this.state, since: 0, rx_bytes: 0, tx_bytes: 0, ...(this.blocked ? { blocked: true } : {}) };
    }
    const secs = (Date.now() - this.connectedAt) / 1000;
    return {
      state: 'connected',
      since: this.since,
      rx_bytes: Math.floor(secs * this.scenario.rxRate),
      tx_bytes: Math.floor(secs * this.scenario.txRate),
      ...(this.scenario.health ? { health: this.scenario.health } : {}),
    };
  }

  private async submit(text: string): Promise<void> {
    await sleep(400);
    if ([...text.trim()].length < 10) throw 'опишите проблему подробнее (хотя бы 10 символов)';
    if (this.scenario.submitError) throw this.scenario.submitError;
    const now = Math.floor(Date.now() / 1000);
    let ticket = this.scenario.tickets[0];
    if (!ticket) {
      ticket = { id: this.nextTicketId++, status: 'open', subject: text.trim().slice(0, 40), created_at: now, updated_at: now, messages: [] };
      this.scenario.tickets.unshift(ticket);
    }
    const msgs = (ticket.messages ??= []);
    msgs.push({ id: this.nextMessageId++, sender: 'user', text: text.trim(), attachment: '', created_at: now });
    const t = ticket;
    setTimeout(() => {
      (t.messages ??= []).push({ id: this.nextMessageId++, sender: 'admin', text: this.scenario.adminReply, attachment: '', created_at: Math.floor(Date.now() / 1000) });
    }, this.scenario.adminReplyDelayMs);
  }

  private async history(): Promise<SupportTicket[] | null> {
    await sleep(150);
    if (this.scenario.historyError) throw this.scenario.historyError;
    return clone(this.scenario.tickets);
  }

  private async update(): Promise<void> {
    await sleep(this.scenario.updateDelayMs);
    if (this.scenario.updateError) throw this.scenario.updateError;
  }
}
