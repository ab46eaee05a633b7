// Shown until the first start-up record arrives: the pulsing shield and "loading".

import { usePage } from './context';
import { Shield } from './Shield';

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
