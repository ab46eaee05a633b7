// The window's drag area: the brand with the version on the left, the settings button (with its
// update badge) on the right.

import { usePage } from './context';
import { Gear } from './Gear';
import { Shield } from './Shield';

export function Header() {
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
