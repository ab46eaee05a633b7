import { usePage } from './context';
import { regionName } from './format';
import { PingBadge } from './PingBadge';
import { Sheet } from './Sheet';

export function ServersDialog() {
  const { s, t, store } = usePage();
  const servers = s.boot?.servers ?? [];
  return (
    <Sheet name="servers" title={t('servers')} onClose={() => store.close()}>
      <div class="srv-list">
        <button type="button" class="srv-row" aria-pressed={s.selected === -1} onClick={() => void store.pick(-1)}>
          <span class="flag" aria-hidden="true">
            {'\u26A1'}
          </span>
          <span class="srv-text">
            <span class="srv-name">{t('auto')}</span>
            <span class="srv-sub">{t('fastestServer')}</span>
          </span>
          {s.selected === -1 && (
            <span class="check" aria-hidden="true">
              {'\u2713'}
            </span>
          )}
        </button>
        {servers.map((srv) => (
          <button
            type="button"
            class="srv-row"
           
            key={srv.id}
            data-id={srv.id}
            aria-pressed={s.selected === srv.id}
            onClick={() => void store.pick(srv.id)}
          >
            <span class="flag" aria-hidden="true">
              {srv.flag ? srv.flag : '\u{1F310}'}
            </span>
            <span class="srv-text">
              <span class="srv-name">{srv.name}</span>
              <span class="srv-sub">{regionName(srv, s.lang)}</span>
            </span>
            <PingBadge id={srv.id} />
            {s.selected === srv.id && (
              <span class="check" aria-hidden="true">
                {'\u2713'}
              </span>
            )}
          </button>
        ))}
      </div>
      <button type="button" class="btn plain full refresh-list" onClick={() => void store.refreshList()}>
        {t('refreshList')}
      </button>
    </Sheet>
  );
}
