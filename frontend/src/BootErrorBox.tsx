import { usePage } from './context';

/** The start-up record's error (the service could not be reached), with a way to ask again. */
export function BootErrorBox() {
  const { s, t, store } = usePage();
  const text = s.boot?.error ?? '';
  if (!text) return null;
  return (
    <div class="error boot-error" role="alert">
      <div class="error-text">{text}</div>
      <button type="button" class="error-action boot-retry" disabled={s.bootRetrying} onClick={() => void store.retryBootstrap()}>
        {t('retry')}
      </button>
    </div>
  );
}
