// The chosen server (or Auto) with its region and ping; pressing it opens the server list.

import { usePage } from './context';
import { pingBadge, regionName } from './format';
import { PingBadge } from './PingBadge';

export function ServerCard() {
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
