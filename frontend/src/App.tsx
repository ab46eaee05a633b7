import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { PageContext, type Page } from './context';
import { translator } from './i18n';
import { LoadingScreen } from './LoadingScreen';
import { MainScreen } from './MainScreen';
import { ServersDialog } from './ServersDialog';
import { SettingsDialog } from './SettingsDialog';
import { derive, type PageStore } from './store';
import { SupportDialog } from './SupportDialog';
import { UpdateRequiredScreen } from './UpdateRequiredScreen';

export function App({ store }: { store: PageStore }) {
  const [, redraw] = useState(0);
  useLayoutEffect(() => store.subscribe(() => redraw((n) => n + 1)), [store]);

  const s = store.state;
  const page: Page = { store, s, d: derive(s), t: translator(s.lang) };

  useEffect(() => {
    document.documentElement.lang = s.lang;
  }, [s.lang]);

  // Focus goes back to the control that opened a dialog once the dialog closes.
  const opener = useRef<HTMLElement | null>(null);
  const prevDialog = useRef(s.dialog);
  useLayoutEffect(() => {
    if (prevDialog.current === 'none' && s.dialog !== 'none') {
      opener.current = document.activeElement as HTMLElement | null;
    } else if (prevDialog.current !== 'none' && s.dialog === 'none') {
      const el = opener.current;
      opener.current = null;
      if (el && el.isConnected) el.focus();
    }
    prevDialog.current = s.dialog;
  }, [s.dialog]);

  let screen;
  if (page.d.screen === 'update-required') screen = <UpdateRequiredScreen />;
  else if (page.d.screen === 'loading') screen = <LoadingScreen />;
  else {
    const open = s.dialog;
    screen = (
      <>
        <MainScreen inert={open !== 'none'} />
        {open === 'servers' && <ServersDialog key="servers" />}
        {open === 'settings' && <SettingsDialog key="settings" />}
        {open === 'support' && <SupportDialog key="support" />}
      </>
    );
  }
  return <PageContext.Provider value={page}>{screen}</PageContext.Provider>;
}
