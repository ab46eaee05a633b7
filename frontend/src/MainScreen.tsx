// The main screen, top to bottom: header, notice, connect button, state, uptime, tiles, error,
// server card and invite button.

import { usePage } from './context';
import { formatBytes, formatDuration, formatSpeed, pingBadge, regionName } from './format';
import { Gear, Shield } from './icons';
import { links } from './settings';
import { OTHER_VPN_MARK, stateView } from './store';
import { BlockedNotice } from './BlockedNotice';
import { HealthNotice } from './HealthNotice';

export function PingBadge({ id }: { id: number | null }) {
  const { s, t } = usePage();
  const b = pingBadge(id === null ? undefined : s.pings[String(id)], t);
  return <span class={`ping ${b.cls}`}>{b.text}</span>;
}

function Header() {
  const { s, d, t, store } = usePage();
  const label = d.updateAvailable ? t('settingsUpdateAvailable') : t('settings');
  return (
    <header class="header" data-qv-drag="">
      <div class="brand">
        <Shield size={20} />
        <span class="brand-name">Quorvantis</span>
        <span class="ver">v{s.boot?.version}</span>
      </div>
      <button type="button" class="icon-btn settings-btn" data-qv-nodrag="" title={label} aria-label={label} onClick={() => store.open('settings')}>
        <Gear size={20} />
        {d.updateAvailable && (
          <span class="badge" aria-hidden="true">
            !
          </span>
        )}
      </button>
    </header>
  );
}

function PowerButton() {
  const { d, t, store } = usePage();
  const look = stateView(d).power;
  const onLook = look === 'power-on';
  const action = d.connected || d.connecting ? t('disconnectAction') : t('connectAction');
  return (
    <button
      type="button"
      class={`power ${look}`}
      data-qv-nodrag=""
      aria-label={action}
      aria-describedby="state-label uptime"
      onClick={() => void store.pressConnect()}
    >
      <span class="ring ring1" aria-hidden="true" />
      <span class="ring ring2" aria-hidden="true" />
      <span class="core" aria-hidden="true">
        <Shield size={68} filled={onLook} />
      </span>
    </button>
  );
}

function Uptime() {
  const { s, d, t } = usePage();
  if (d.connected) {
    // A missing start time would read as decades; show zero instead.
    const up = s.status.since > 0 ? s.lastPoll / 1000 - s.status.since : 0;
    return (
      <div class="uptime" id="uptime">
        {formatDuration(up)}
      </div>
    );
  }
  return (
    <div class="uptime uptime-hint" id="uptime">
      {d.connecting ? t('establishing') : t('tapToConnect')}
    </div>
  );
}

function Stats() {
  const { s, t } = usePage();
  const total = s.status.rx_bytes + s.status.tx_bytes;
  return (
    <div class="stats">
      <div class="tile tile-down">
        <div class="tile-label">{t('download')}</div>
        <div class="tile-value">{formatSpeed(s.down, s.lang)}</div>
      </div>
      <div class="tile tile-up">
        <div class="tile-label">{t('upload')}</div>
        <div class="tile-value">{formatSpeed(s.up, s.lang)}</div>
      </div>
      <div class="tile tile-total">
        <div class="tile-label">{t('traffic')}</div>
        <div class="tile-value">{formatBytes(total, s.lang)}</div>
      </div>
    </div>
  );
}

function ErrorBox() {
  const { s, t, store } = usePage();
  if (!s.error) return null;
  return (
    <div class="error" role="alert">
      <div class="error-text">{s.error}</div>
      {s.error.includes(OTHER_VPN_MARK) && (
        <button type="button" class="error-action" onClick={() => void store.retry()}>
          {t('retry')}
        </button>
      )}
    </div>
  );
}

/** The start-up record's error (the service could not be reached), with a way to ask again. */
function BootErrorBox() {
  const { s, t, store } = usePage();
  const text = s.boot?.error ?? '';
  if (!text) return null;
  return (
    <div class="error boot-error" role="alert">
      <div class="error-text">{text}</div>
      <button type="button" class="error-action boot-retry" disabled={s.bootRetrying} onClick={() => void store.retryBootstrap()}>
        {t('retry')}
      </button>
    </div>
  );
}

function ServerCard() {
  const { s, d, t, store } = usePage();
  const srv = d.server;
  const flag = srv?.flag ? srv.flag : '\u{1F310}';
  const name = srv ? srv.name : t('auto');
  const region = srv ? regionName(srv, s.lang) : t('bestServer');
  const badge = pingBadge(srv ? s.pings[String(srv.id)] : undefined, t);
  return (
    <button
      type="button"
      class="server-card"
      data-qv-nodrag=""
      aria-haspopup="dialog"
      aria-label={`${t('servers')}: ${name}, ${region}, ${badge.text}`}
      onClick={() => store.openServers()}
    >
      <span class="flag" aria-hidden="true">
        {flag}
      </span>
      <span class="srv-text">
        <span class="srv-name">{name}</span>
        <span class="srv-sub">{region}</span>
      </span>
      <PingBadge id={srv ? srv.id : null} />
      <span class="chevron" aria-hidden="true">
        {'\u203A'}
      </span>
    </button>
  );
}

export function MainScreen({ inert }: { inert: boolean }) {
  const { s, d, t, store } = usePage();
  const label = stateView(d);
  const notice = s.boot?.config?.notice ?? '';
  return (
    <div class={`app platform-${s.boot?.platform ?? ''}`} inert={inert} aria-hidden={inert ? 'true' : undefined}>
      <Header />
      <main class="main">
        {notice !== '' && <div class="notice">{notice}</div>}
        <PowerButton />
        <div class={`state-label ${label.look}`} id="state-label" aria-live="polite">
          {t(label.key)}
        </div>
        <Uptime />
        {d.connected && <Stats />}
        <HealthNotice />
        <BlockedNotice />
        <ErrorBox />
        <BootErrorBox />
        <ServerCard />
        <button type="button" class="invite" onClick={() => store.openURL(links.invite)}>
          <span aria-hidden="true">{'\u{1F381}'}</span> {t('inviteFriend')}
        </button>
      </main>
    </div>
  );
}

export function LoadingScreen() {
  const { t } = usePage();
  return (
    <div class="screen loading-screen" role="status">
      <div class="pulse">
        <Shield size={56} />
      </div>
      <p class="muted">{t('loading')}</p>
    </div>
  );
}

export function UpdateRequiredScreen() {
  const { s, t, store } = usePage();
  return (
    <div class="screen update-screen">
      <Shield size={64} />
      <h1>{t('updateRequired')}</h1>
      <p class="muted">{t('updateText', { v: s.boot?.config.min_version ?? '' })}</p>
      <button type="button" class="btn primary" onClick={() => store.openURL(links.site)}>
        {t('update')}
      </button>
    </div>
  );
}
