// Shown while the tunnel is connected but does not carry traffic: the server does not answer, the
// computer has no network, or the tunnel is moving to a new one. It goes away by itself with the
// next status that says the tunnel works again. The page never switches servers on its own.
import { usePage } from './context';

const texts = {
  server_unreachable: ['healthServerUnreachable', 'healthServerUnreachableText'],
  no_network: ['healthNoNetwork', 'healthNoNetworkText'],
  recovering: ['healthRecovering', 'healthRecoveringText'],
} as const;

export function HealthNotice() {
  const { d, t } = usePage();
  if (!d.trouble) return null;
  const [title, text] = texts[d.trouble];
  return (
    <div class={`health-notice health-${d.trouble}`} role="status" aria-live="polite">
      <strong>{t(title)}</strong>
      <br />
      {t(text)}
    </div>
  );
}
