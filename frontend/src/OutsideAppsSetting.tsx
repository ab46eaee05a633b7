// The settings' "Apps outside the VPN" (Linux): the apps the user picked from the installed ones,
// each started past the tunnel from its own "Name (outside VPN)" entry in the applications menu.
// Where the controller does not offer it (macOS), nothing is shown.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from './controller';
import type { OutsideApp } from './controller';
import { usePage } from './context';

export function OutsideAppsSetting() {
  const { t, store } = usePage();
  const [apps, setApps] = useState<OutsideApp[] | null>(null);
  const [error, setError] = useState('');

  const load = async () => {
    try {
      const r = await store.api.OutsideApps();
      setApps(r.supported ? r.apps ?? [] : null);
    } catch {
      setApps(null);
    }
  };
  useEffect(() => {
    void load();
  }, []);
  if (apps === null) return null;

  const set = async (id: string, on: boolean) => {
    setError('');
    try {
      await store.api.SetOutsideApp(id, on);
    } catch (e) {
      setError(errorText(e));
    }
    await load();
  };
  const picked = apps.filter((a) => a.outside);
  const others = apps.filter((a) => !a.outside);

  return (
    <>
      <hr class="divider" />
      <div class="set-row">
        <div class="set-text">
          <div class="set-title" id="set-outside">
            {t('outsideApps')}
          </div>
          <div class="set-sub" id="set-outside-sub">
            {t('outsideAppsOn')}
          </div>
        </div>
      </div>
      <ul class="outside-apps" aria-labelledby="set-outside">
        {picked.map((a) => (
          <li key={a.id} class="outside-app">
            <span class="outside-name">{a.name}</span>
            <button type="button" class="btn plain outside-remove" aria-label={t('outsideRemove', { name: a.name })} onClick={() => void set(a.id, false)}>
              {'\u00D7'}
            </button>
          </li>
        ))}
      </ul>
      {others.length > 0 && (
        <select
          class="outside-add"
          aria-label={t('outsideAdd')}
          value=""
          onChange={(e) => {
            const id = (e.currentTarget as HTMLSelectElement).value;
            if (id !== '') void set(id, true);
          }}
        >
          <option value="">{t('outsideAdd')}</option>
          {others.map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
        </select>
      )}
      {error !== '' && (
        <div class="update-msg update-msg-error" role="alert">
          {error}
        </div>
      )}
    </>
  );
}
