import { render } from 'preact';
import { App } from './App';
import { shellController } from './controller';
import { loadLang } from './i18n';
import { STATUS_POLL_MS, VERSION_REFRESH_MS } from './settings';
import { PageStore } from './store';
import './styles.css';

const store = new PageStore(shellController(), loadLang());

// The controller's start-up call does not fail; should the binding itself fail, try again
// rather than leave the window on the loading screen for good.
const BOOT_RETRY_MS = 3000;
function boot(): void {
  store.bootstrap().catch(() => {
    if (!store.state.boot) window.setTimeout(boot, BOOT_RETRY_MS);
  });
}
boot();

void store.poll();
window.setInterval(() => void store.tick(), STATUS_POLL_MS);

const refresh = () => void store.refreshVersion();
window.addEventListener('focus', refresh);
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) refresh();
});
window.setInterval(refresh, VERSION_REFRESH_MS);

const root = document.getElementById('root');
if (root) render(<App store={store} />, root);
