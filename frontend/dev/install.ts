// Installs the stand-in controller as window.qv.App before the page starts. A test may put a
// script on window.__QV_SCENARIO first; the development server uses the default one.
import { Standin, type Scenario } from './standin';

declare global {
  interface Window {
    __QV_SCENARIO?: Partial<Scenario>;
    __qvStandin?: Standin;
  }
}

const standin = new Standin(window.__QV_SCENARIO ?? {});
window.__qvStandin = standin;
window.qv = { App: standin.App };
