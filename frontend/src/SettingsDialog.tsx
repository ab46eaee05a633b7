import { useEffect } from 'preact/hooks';
import { usePage } from './context';
import { BypassSettings } from './BypassSettings';
import { OutsideAppsSetting } from './OutsideAppsSetting';
import { StayConnectedSetting } from './StayConnectedSetting';
import { Sheet } from './Sheet';
import { Toggle } from './Toggle';
import type { Lang } from './i18n';

export function SettingsDialog() {
  const { s, d, t, store } = usePage();
  const { running: updating, done, error } = s.update;
  const message = done ? t('updateRestarting') : error;
  const failed = error !== '';

  useEffect(() => {
    void store.reloadBoot();
  }, []);

  const boot = s.boot;
  const latest = boot?.config.desktop_version ?? '';
  const langs: [Lang, string][] = [
    ['ru', 'RU'],
    ['en', 'EN'],
  ];

  return (
    <Sheet name="settings" title={t('settings')} onClose={() => store.close()}>
      <div class="set-row">
        <div class="set-text">
          <div class="set-title" id="set-lang">
            {t('language')}
          </div>
        </div>
        <div class="segmented" role="group" aria-labelledby="set-lang">
          {langs.map(([code, label]) => (
            <button
              type="button"
              key={code}
              lang={code}
              class={`seg${s.lang === code ? ' active' : ''}`}
              aria-pressed={s.lang === code}
              onClick={() => store.setLang(code)}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      <hr class="divider" />
      <div class="set-row">
        <div class="set-text">
          <div class="set-title" id="set-adblock">
            {t('adBlock')}
          </div>
          <div class="set-sub" id="set-adblock-sub">
            {t('adBlockOn')}
          </div>
        </div>
        <Toggle on={!!boot?.ad_block} onChange={(on) => store.setAdBlock(on)} labelledBy="set-adblock" describedBy="set-adblock-sub" />
      </div>
      <hr class="divider" />
      <div class="set-row">
        <div class="set-text">
          <div class="set-title" id="set-killswitch">
            {t('killSwitch')}
          </div>
          <div class="set-sub" id="set-killswitch-sub">
            {t('killSwitchOn')}
          </div>
        </div>
        <Toggle on={!!boot?.kill_switch} onChange={(on) => store.setKillSwitch(on)} labelledBy="set-killswitch" describedBy="set-killswitch-sub" />
      </div>
      {!!boot?.kill_switch && (
        <div class="set-row">
          <div class="set-text">
            <div class="set-title" id="set-allowlan">
              {t('allowLan')}
            </div>
            <div class="set-sub" id="set-allowlan-sub">
              {t('allowLanOn')}
            </div>
          </div>
          <Toggle on={boot.allow_lan !== false} onChange={(on) => store.setAllowLAN(on)} labelledBy="set-allowlan" describedBy="set-allowlan-sub" />
        </div>
      )}
      <hr class="divider" />
      <div class="set-row">
        <div class="set-text">
          <div class="set-title" id="set-autostart">
            {t('startAtLogin')}
          </div>
          <div class="set-sub" id="set-autostart-sub">
            {t('startAtLoginOn')}
          </div>
        </div>
        <Toggle on={!!boot?.start_at_login} onChange={(on) => void store.setStartAtLogin(on)} labelledBy="set-autostart" describedBy="set-autostart-sub" />
      </div>
      <div class="set-row">
        <div class="set-text">
          <div class="set-title" id="set-connectonstart">
            {t('connectOnStart')}
          </div>
          <div class="set-sub" id="set-connectonstart-sub">
            {t('connectOnStartOn')}
          </div>
        </div>
        <Toggle on={!!boot?.connect_on_start} onChange={(on) => store.setConnectOnStart(on)} labelledBy="set-connectonstart" describedBy="set-connectonstart-sub" />
      </div>
      <StayConnectedSetting />
      <OutsideAppsSetting />
      <hr class="divider" />
      <BypassSettings />
      <hr class="divider" />
      <button type="button" class="btn plain full open-support" onClick={() => store.open('support')}>
        {t('support')}
      </button>
      {d.updateAvailable && (
        <>
          <hr class="divider" />
          <button type="button" class="btn primary full update-btn" disabled={updating} onClick={() => void store.runUpdate()}>
            {updating ? t('updating') : t('updateTo', { v: latest })}
          </button>
          {message !== '' && (
            <div class={`update-msg${failed ? ' update-msg-error' : ''}`} role={failed ? 'alert' : 'status'}>
              {message}
            </div>
          )}
        </>
      )}
      <div class="footer muted">
        Quorvantis v{boot?.version}
        {latest !== '' && !d.updateAvailable && ` \u00B7 ${t('upToDate')}`}
      </div>
    </Sheet>
  );
}
