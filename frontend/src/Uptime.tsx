// How long the tunnel has been up, advancing with each status poll; a hint while not connected.

import { usePage } from './context';
import { formatDuration } from './format';

export function Uptime() {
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
