// The line under the connect button that says what the tunnel is doing, in the look that matches.

import { usePage } from './context';
import type { Key } from './i18n';
import type { Derived } from './store';

function stateLabel(d: Derived): { key: Key; look: 'on' | 'mid' | 'off' } {
  if (d.disconnecting) return { key: 'disconnecting', look: 'mid' };
  if (d.blocked) return { key: 'blocked', look: 'off' };
  if (d.connecting && !d.connected) return { key: 'connecting', look: 'mid' };
  if (d.connecting && d.connected) return { key: 'connecting', look: 'on' };
  if (d.connected) return { key: 'protected', look: 'on' };
  return { key: 'unprotected', look: 'off' };
}

export function StateLabel() {
  const { d, t } = usePage();
  const label = stateLabel(d);
  return (
    <div class={`state-label ${label.look}`} id="state-label" aria-live="polite">
      {t(label.key)}
    </div>
  );
}
