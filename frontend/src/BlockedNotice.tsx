// Shown while the kill switch holds traffic back because the tunnel is down: what happened, and
// the way out (a disconnect, after which traffic flows directly again).
import { usePage } from './context';

export function BlockedNotice() {
  const { d, t, store } = usePage();
  if (!d.blocked) return null;
  return (
    <div class="error blocked-notice" role="alert">
      <div class="error-text">
        <strong>{t('blocked')}</strong>
        <br />
        {t('blockedText')}
      </div>
      <button type="button" class="error-action blocked-disconnect" disabled={d.disconnecting} onClick={() => void store.disconnect()}>
        {t('disconnectNow')}
      </button>
    </div>
  );
}
