// The three traffic tiles shown while connected: download and upload speed, session total.

import { usePage } from './context';
import { formatBytes, formatSpeed } from './format';

export function Stats() {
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
