// The main screen, top to bottom: header, notice, connect button, state, uptime, tiles, notices,
// errors, server card and invite button. Each piece is a component of its own file.

import { BlockedNotice } from './BlockedNotice';
import { BootErrorBox } from './BootErrorBox';
import { usePage } from './context';
import { ErrorBox } from './ErrorBox';
import { Header } from './Header';
import { HealthNotice } from './HealthNotice';
import { PowerButton } from './PowerButton';
import { ServerCard } from './ServerCard';
import { links } from './settings';
import { StateLabel } from './StateLabel';
import { Stats } from './Stats';
import { Uptime } from './Uptime';

export function MainScreen({ inert }: { inert: boolean }) {
  const { s, d, t, store } = usePage();
  const notice = s.boot?.config?.notice ?? '';
  return (
    <div class={`app platform-${s.boot?.platform ?? ''}`} inert={inert} aria-hidden={inert ? 'true' : undefined}>
      <Header />
      <main class="main">
        {notice !== '' && <div class="notice">{notice}</div>}
        <PowerButton />
        <StateLabel />
        <Uptime />
        {d.connected && <Stats />}
        <HealthNotice />
        <BlockedNotice />
        <ErrorBox />
        <BootErrorBox />
        <ServerCard />
        <button type="button" class="invite" onClick={() => store.openURL(links.invite)}>
          <span aria-hidden="true">{'\u{1F381}'}</span> {t('inviteFriend')}
        </button>
      </main>
    </div>
  );
}
