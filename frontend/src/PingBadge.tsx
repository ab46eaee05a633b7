// A server's ping badge: a dash with no entry, "n/a" when unreachable, else the round trip in a
// colour by how long it took. Shown on the server card and in the server list.

import { usePage } from './context';
import { pingBadge } from './format';

export function PingBadge({ id }: { id: number | null }) {
  const { s, t } = usePage();
  const b = pingBadge(id === null ? undefined : s.pings[String(id)], t);
  return <span class={`ping ${b.cls}`}>{b.text}</span>;
}
