// Records exchanged with the desktop controller, and the page's way of reaching it.
// The shell exposes the controller as window.qv.App: every operation is an async function that
// resolves with its JSON result or rejects with the error text as a plain string.

import type { BypassEntry, BypassKind, BypassWay } from './bypass';

export interface AppConfig {
  min_version: string;
  notice: string;
  tunnel_mtu: number;
  dns_servers: string[] | null;
  control_hosts: string[] | null;
  control_ips: string[] | null;
  desktop_version: string;
  /** The service's list of its country's sites that may go directly; null or absent: none. */
  bypass_domains?: string[] | null;
  bypass_networks?: string[] | null;
}

export interface Server {
  id: number;
  name: string;
  country: string;
  flag: string;
  is_default: boolean;
  online: boolean;
  host: string;
  port: number;
  uuid: string;
  public_key: string;
  short_id: string;
  server_name: string;
}

export interface SupportMessage {
  id: number;
  sender: string;
  text: string;
  attachment: string;
  created_at: number;
}

export interface SupportTicket {
  id: number;
  status: string;
  subject: string;
  created_at: number;
  updated_at: number;
  messages: SupportMessage[] | null;
}

export interface BootstrapResult {
  config: AppConfig;
  servers: Server[] | null;
  ad_block: boolean;
  last_server_id: number;
  platform: string;
  version: string;
  error: string;
  /** Hold traffic back while the tunnel is down; absent from an older controller. */
  kill_switch?: boolean;
  /** With the kill switch: the local network stays reachable. */
  allow_lan?: boolean;
  /** The application starts hidden, in the tray, when the user logs in. */
  start_at_login?: boolean;
  /** The application connects to the last server when it starts. */
  connect_on_start?: boolean;
  /** The helper keeps the session across its restarts and the machine's. */
  stay_connected?: boolean;
  /** The service's country list goes directly (while it sends one). */
  bypass_remote?: boolean;
  /** The user's own exceptions, in the order added. */
  bypass_user?: BypassEntry[];
}

/** An installed app for "Apps outside the VPN"; `outside`: the user picked it. */
export interface OutsideApp {
  id: string;
  name: string;
  outside: boolean;
}

export interface OutsideApps {
  /** Whether this system offers it (Linux). */
  supported: boolean;
  apps: OutsideApp[] | null;
}

export type TunnelState = 'disconnected' | 'connecting' | 'connected';

export interface StatusInfo {
  state: TunnelState;
  since: number;
  rx_bytes: number;
  tx_bytes: number;
  /** The kill switch holds traffic back because the tunnel is down. */
  blocked?: boolean;
  /** Whether the connected tunnel carries traffic; absent from an older helper. */
  health?: TunnelHealth;
}

export type TunnelHealth = 'ok' | 'no_network' | 'recovering' | 'server_unreachable';

/** Server id (as a decimal string) to connect latency in ms; -1 when the server did not answer. */
export type PingTable = Record<string, number>;

export interface Controller {
  Bootstrap(): Promise<BootstrapResult>;
  RefreshServers(): Promise<Server[] | null>;
  PingAll(): Promise<PingTable>;
  Connect(serverId: number): Promise<void>;
  Disconnect(): Promise<void>;
  Status(): Promise<StatusInfo>;
  SetAdBlock(on: boolean): Promise<void>;
  SetKillSwitch(on: boolean): Promise<void>;
  SetAllowLAN(on: boolean): Promise<void>;
  SetStartAtLogin(on: boolean): Promise<void>;
  SetConnectOnStart(on: boolean): Promise<void>;
  /** Sent with the next connect. */
  SetStayConnected(on: boolean): Promise<void>;
  OutsideApps(): Promise<OutsideApps>;
  /** Writes (true) or removes the app's "Name (outside VPN)" entry. */
  SetOutsideApp(id: string, on: boolean): Promise<void>;
  /** The page's language, for the tray and the desktop notices. */
  SetLanguage(lang: string): Promise<void>;
  /** Saved, then applied to a running session; a rejection says the session did not take it. */
  SetBypassRemote(on: boolean): Promise<void>;
  /** Resolve with the list after the change; a rejection after the save says it was not applied. */
  AddBypassEntry(kind: BypassKind, value: string, way: BypassWay): Promise<BypassEntry[]>;
  RemoveBypassEntry(kind: BypassKind, value: string): Promise<BypassEntry[]>;
  SubmitSupport(message: string): Promise<void>;
  SupportHistory(): Promise<SupportTicket[] | null>;
  OpenURL(url: string): Promise<void>;
  UpdateApp(): Promise<void>;
}

declare global {
  interface Window {
    qv?: { App: Controller };
  }
}

const operations: (keyof Controller)[] = [
  'Bootstrap', 'RefreshServers', 'PingAll', 'Connect', 'Disconnect', 'Status',
  'SetAdBlock', 'SetKillSwitch', 'SetAllowLAN', 'SetStartAtLogin', 'SetConnectOnStart', 'SetStayConnected', 'SetLanguage',
  'SetBypassRemote', 'AddBypassEntry', 'RemoveBypassEntry', 'OutsideApps', 'SetOutsideApp', 'SubmitSupport', 'SupportHistory', 'OpenURL', 'UpdateApp',
];

/**
 * The shell's controller, looked up on every call so that a binding installed after the page's
 * script has started is still found. A missing binding rejects like a failed call would.
 */
export function shellController(): Controller {
  const c: Record<string, unknown> = {};
  for (const op of operations) {
    c[op] = (...args: unknown[]) => {
      const app = window.qv?.App;
      const fn = app?.[op] as ((...a: unknown[]) => Promise<unknown>) | undefined;
      if (typeof fn !== 'function') return Promise.reject(`controller unavailable: ${op}`);
      try {
        return Promise.resolve(fn.apply(app, args));
      } catch (e) {
        return Promise.reject(e);
      }
    };
  }
  return c as unknown as Controller;
}

/** The text to show for a rejected call: its message, or the rejection itself as text. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}
