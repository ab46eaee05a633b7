import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Translate } from './i18n';
import type { Derived, PageState, PageStore } from './store';

export interface Page {
  store: PageStore;
  s: PageState;
  d: Derived;
  t: Translate;
}

export const PageContext = createContext<Page | null>(null);

export function usePage(): Page {
  const p = useContext(PageContext);
  if (!p) throw new Error('usePage outside PageContext');
  return p;
}
