// The settings' part about what bypasses the tunnel: the switch for the service's country list
// (only when the service sends one) and the user's own exceptions, each a site or a network sent
// directly or always through the VPN.

import { useState } from 'preact/hooks';
import { displayDomain, type BypassEntry, type BypassWay, type EntryProblem } from './bypass';
import { usePage } from './context';
import type { Key } from './i18n';
import { remoteBypassOffered } from './store';
import { Toggle } from './Toggle';

const problemKey: Record<EntryProblem, Key> = {
  'bad-name': 'bypassBadName',
  'bad-network': 'bypassBadNetwork',
  duplicate: 'bypassDuplicate',
};

export function BypassSettings() {
  const { s, t, store } = usePage();
  const boot = s.boot;
  const list: BypassEntry[] = boot?.bypass_user ?? [];
  const [typed, setTyped] = useState('');
  const [way, setWay] = useState<BypassWay>('direct');
  // A refusal of the typed text (shown in the page's language) or a controller's error text.
  const [problem, setProblem] = useState<EntryProblem | null>(null);
  const [error, setError] = useState('');

  const add = async (e: Event) => {
    e.preventDefault();
    setProblem(null);
    setError('');
    const r = await store.addBypassEntry(typed, way);
    if (r.problem) setProblem(r.problem);
    else setTyped('');
    if (r.error) setError(r.error);
  };
  const remove = async (entry: BypassEntry) => {
    setProblem(null);
    setError('');
    const r = await store.removeBypassEntry(entry.kind, entry.value);
    if (r.error) setError(r.error);
  };
  const message = problem ? t(problemKey[problem], { v: typed.trim() }) : error;

  return (
    <div class="bypass">
      {remoteBypassOffered(boot) && (
        <div class="set-row">
          <div class="set-text">
            <div class="set-title" id="set-bypass-remote">
              {t('bypassRemote')}
            </div>
            <div class="set-sub" id="set-bypass-remote-sub">
              {t('bypassRemoteOn')}
            </div>
          </div>
          <Toggle
            on={boot?.bypass_remote !== false}
            onChange={async (on) => {
              setProblem(null);
              setError(await store.setBypassRemote(on));
            }}
            labelledBy="set-bypass-remote"
            describedBy="set-bypass-remote-sub"
          />
        </div>
      )}
      <div class="set-text">
        <div class="set-title" id="set-bypass-user">
          {t('bypassUser')}
        </div>
        <div class="set-sub">{t('bypassUserHint')}</div>
      </div>
      <form class="bypass-add" onSubmit={add} aria-labelledby="set-bypass-user">
        <input
          class="bypass-input"
          type="text"
          value={typed}
          placeholder={t('bypassPlaceholder')}
          aria-label={t('bypassPlaceholder')}
          aria-invalid={problem !== null}
          aria-describedby={message !== '' ? 'bypass-msg' : undefined}
          spellcheck={false}
          autocomplete="off"
          onInput={(e) => {
            setTyped((e.target as HTMLInputElement).value);
            setProblem(null);
          }}
        />
        <div class="bypass-add-row">
          <div class="segmented" role="group" aria-label={t('bypassWay')}>
            {(['direct', 'tunnel'] as const).map((w) => (
              <button type="button" key={w} class={`seg bypass-way-${w}${way === w ? ' active' : ''}`} aria-pressed={way === w} onClick={() => setWay(w)}>
                {w === 'direct' ? t('bypassDirect') : t('bypassTunnel')}
              </button>
            ))}
          </div>
          <button type="submit" class="btn plain bypass-add-btn" disabled={typed.trim() === ''}>
            {t('bypassAdd')}
          </button>
        </div>
      </form>
      {message !== '' && (
        <div id="bypass-msg" class="bypass-msg" role="alert">
          {message}
        </div>
      )}
      {list.length === 0 ? (
        <div class="set-sub bypass-empty">{t('bypassEmpty')}</div>
      ) : (
        <ul class="bypass-list">
          {list.map((entry) => (
            <li class="bypass-entry" key={`${entry.kind}:${entry.value}`}>
              <span class="bypass-value" title={entry.value}>
                {entry.kind === 'domain' ? displayDomain(entry.value) : entry.value}
              </span>
              <span class={`bypass-tag bypass-tag-${entry.way}`}>{entry.way === 'direct' ? t('bypassDirect') : t('bypassTunnel')}</span>
              <button type="button" class="icon-btn bypass-remove" aria-label={t('bypassRemove', { v: displayDomain(entry.value) })} title={t('bypassRemove', { v: displayDomain(entry.value) })} onClick={() => void remove(entry)}>
                {'\u2715'}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
