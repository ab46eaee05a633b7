// The line under the connect button that says what the tunnel is doing, in the look that matches
// the button (store.ts: stateView).

import { usePage } from './context';
import { stateView } from './store';

export function StateLabel() {
  const { d, t } = usePage();
  const label = stateView(d);
  return (
    <div class={`state-label ${label.look}`} id="state-label" aria-live="polite">
      {t(label.key)}
    </div>
  );
}
