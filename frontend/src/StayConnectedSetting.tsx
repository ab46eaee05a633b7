import { usePage } from './context';
import { Toggle } from './Toggle';

/** "Stay connected": the helper brings the session back after a crash, an update or a reboot. */
export function StayConnectedSetting() {
  const { s, t, store } = usePage();
  return (
    <div class="set-row">
      <div class="set-text">
        <div class="set-title" id="set-stayconnected">
          {t('stayConnected')}
        </div>
        <div class="set-sub" id="set-stayconnected-sub">
          {t('stayConnectedOn')}
        </div>
      </div>
      <Toggle on={!!s.boot?.stay_connected} onChange={(on) => store.setStayConnected(on)} labelledBy="set-stayconnected" describedBy="set-stayconnected-sub" />
    </div>
  );
}
