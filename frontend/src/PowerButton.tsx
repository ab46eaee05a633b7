// The round connect button: off, connecting (a spinning arc), on (pulsing green rings), and amber
// while a connected tunnel carries nothing or the kill switch holds traffic back.

import { usePage } from './context';
import { Shield } from './Shield';
import { stateView } from './store';

export function PowerButton() {
  const { d, t, store } = usePage();
  const look = stateView(d).power;
  const onLook = look === 'power-on';
  const action = d.connected || d.connecting ? t('disconnectAction') : t('connectAction');
  return (
    <button
      type="button"
      class={`power ${look}`}
      data-qv-nodrag=""
      aria-label={action}
      aria-describedby="state-label uptime"
      onClick={() => void store.pressConnect()}
    >
      <span class="ring ring1" aria-hidden="true" />
      <span class="ring ring2" aria-hidden="true" />
      <span class="core" aria-hidden="true">
        <Shield size={68} filled={onLook} />
      </span>
    </button>
  );
}
