// The last connect error as it arrived; the other-VPN error also offers Retry.

import { usePage } from './context';
import { OTHER_VPN_MARK } from './store';

export function ErrorBox() {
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
