// Replaces everything when the running version is below the service's minimum.

import { usePage } from './context';
import { links } from './settings';
import { Shield } from './Shield';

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
