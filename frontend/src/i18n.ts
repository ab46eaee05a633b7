// The two-language string table and its lookup.

export type Lang = 'ru' | 'en';
export type Vars = Record<string, string | number>;

export const LANG_KEY = 'qv_lang';

// The Russian table is the reference: its keys are the page's keys, so a text asked for under a
// key that is not here, or an English table that misses or adds one, does not compile.
export const ru = {
  protected: 'Защищено',
  unprotected: 'Не защищено',
  connecting: 'Подключение\u2026',
  disconnecting: 'Отключение\u2026',
  tapToConnect: 'Нажмите, чтобы подключиться',
  establishing: 'Устанавливаем защищённое соединение',
  download: 'Скачивание',
  upload: 'Отдача',
  traffic: 'Трафик',
  auto: 'Авто',
  bestServer: 'Лучший сервер',
  fastestServer: 'Быстрейший сервер',
  inviteFriend: 'Пригласить друга',
  servers: 'Серверы',
  refreshList: 'Обновить список',
  pingUnit: 'мс',
  pingNone: 'нет',
  retry: 'Повторить',
  settings: 'Настройки',
  settingsUpdateAvailable: 'Настройки \u2014 доступно обновление',
  language: 'Язык',
  adBlock: 'Блокировка рекламы',
  adBlockOn: 'Режет рекламу и трекеры в туннеле',
  killSwitch: 'Аварийная блокировка',
  killSwitchOn: 'Трафик не уходит мимо туннеля, даже если он оборвался',
  allowLan: 'Доступ к локальной сети',
  allowLanOn: 'Принтеры, общие папки и другие устройства рядом остаются доступны',
  blocked: 'Трафик заблокирован',
  blockedText: 'Туннель не работает, и аварийная блокировка удерживает трафик. Отключитесь, чтобы выйти в интернет без VPN.',
  disconnectNow: 'Отключить',
  stateServerProblem: 'Проблема с соединением',
  stateNoNetwork: 'Нет сети',
  stateRecovering: 'Переподключение\u2026',
  healthServerUnreachable: 'Сервер не отвечает',
  healthServerUnreachableText: 'Соединения через туннель сейчас не проходят. Мы продолжаем пытаться; можно также выбрать другой сервер.',
  healthNoNetwork: 'Нет сети',
  healthNoNetworkText: 'У компьютера нет подключения к интернету. Туннель возобновит работу, когда сеть вернётся.',
  healthRecovering: 'Сеть сменилась',
  healthRecoveringText: 'Переносим туннель на новую сеть\u2026',
  startAtLogin: 'Запускать вместе с системой',
  startAtLoginOn: 'Приложение запускается скрыто, в трее',
  connectOnStart: 'Подключаться при запуске',
  connectOnStartOn: 'К последнему серверу, как только приложение запустилось',
  stayConnected: 'Оставаться подключённым',
  stayConnectedOn: 'Соединение восстанавливается само после сбоя, обновления или перезагрузки; только кнопка «Отключиться» его прерывает',
  bypassRemote: 'Сайты моей страны напрямую',
  bypassRemoteOn: 'Банки, госуслуги и местные сервисы открываются без VPN',
  bypassUser: 'Мои исключения',
  bypassUserHint: 'Сайты и сети, которые идут напрямую или всегда через VPN',
  bypassPlaceholder: 'Сайт или сеть: bank.example, 192.168.1.0/24',
  bypassDirect: 'напрямую',
  bypassTunnel: 'всегда через VPN',
  bypassWay: 'Как направлять',
  bypassAdd: 'Добавить',
  bypassRemove: 'Убрать {v}',
  bypassEmpty: 'Исключений пока нет',
  bypassBadName: 'Это не имя сайта: например, bank.example',
  bypassBadNetwork: 'Это не сеть: укажите адрес или адрес/префикс, например 10.0.0.0/8',
  bypassDuplicate: '{v} уже есть в списке',
  outsideApps: 'Приложения вне VPN',
  outsideAppsOn: 'Запускаются мимо туннеля из меню приложений как «Название (вне VPN)»',
  outsideAdd: 'Добавить приложение\u2026',
  outsideRemove: 'Убрать {name}',
  support: 'Поддержка',
  updateTo: '\u2B06\uFE0F Обновить до v{v}',
  updating: 'Скачивание обновления\u2026',
  updateRestarting: 'Готово \u2014 приложение перезапустится\u2026',
  upToDate: 'актуальная версия',
  updateRequired: 'Требуется обновление',
  updateText: 'Установите версию {v} или новее, чтобы продолжить пользоваться Quorvantis.',
  update: 'Обновить',
  loading: 'Загрузка\u2026',
  supportTitle: 'Поддержка',
  supportHint: 'Опишите проблему \u2014 мы ответим в приложении и можем продублировать в Telegram.',
  supportPlaceholder: 'Что случилось? Опишите как можно подробнее\u2026',
  send: 'Отправить',
  sending: 'Отправка\u2026',

  connectAction: 'Подключиться',
  disconnectAction: 'Отключиться',
  close: 'Закрыть',
} satisfies Record<string, string>;

export type Key = keyof typeof ru;
export type Table = Record<Key, string>;
export type Translate = (key: Key, vars?: Vars) => string;

export const en: Table = {
  protected: 'Protected',
  unprotected: 'Not protected',
  connecting: 'Connecting\u2026',
  disconnecting: 'Disconnecting\u2026',
  tapToConnect: 'Tap to connect',
  establishing: 'Establishing a secure connection',
  download: 'Download',
  upload: 'Upload',
  traffic: 'Traffic',
  auto: 'Auto',
  bestServer: 'Best server',
  fastestServer: 'Fastest server',
  inviteFriend: 'Invite a friend',
  servers: 'Servers',
  refreshList: 'Refresh list',
  pingUnit: 'ms',
  pingNone: 'n/a',
  retry: 'Retry',
  settings: 'Settings',
  settingsUpdateAvailable: 'Settings \u2014 update available',
  language: 'Language',
  adBlock: 'Ad blocker',
  adBlockOn: 'Blocks ads and trackers in the tunnel',
  killSwitch: 'Kill switch',
  killSwitchOn: 'No traffic leaves the computer outside the tunnel, even when it drops',
  allowLan: 'Allow local network',
  allowLanOn: 'Printers, shares and other devices nearby stay reachable',
  blocked: 'Traffic blocked',
  blockedText: 'The tunnel is down and the kill switch is holding your traffic back. Disconnect to go online without the VPN.',
  disconnectNow: 'Disconnect',
  stateServerProblem: 'Connection problem',
  stateNoNetwork: 'No network',
  stateRecovering: 'Reconnecting\u2026',
  healthServerUnreachable: 'The server is not answering',
  healthServerUnreachableText: 'Connections through the tunnel fail right now. We keep trying; you can also pick another server.',
  healthNoNetwork: 'No network',
  healthNoNetworkText: 'The computer has no connection to the internet. The tunnel will resume when the network is back.',
  healthRecovering: 'Network changed',
  healthRecoveringText: 'Moving the tunnel to the new network\u2026',
  startAtLogin: 'Start with the system',
  startAtLoginOn: 'The app starts hidden, in the tray',
  connectOnStart: 'Connect on start',
  connectOnStartOn: 'To the last server, as soon as the app has started',
  stayConnected: 'Stay connected',
  stayConnectedOn: 'The connection comes back by itself after a crash, an update or a restart; only Disconnect ends it',
  bypassRemote: 'Sites of my country directly',
  bypassRemoteOn: 'Banks, government and local services open without the VPN',
  bypassUser: 'My exceptions',
  bypassUserHint: 'Sites and networks that go directly or always through the VPN',
  bypassPlaceholder: 'Site or network: bank.example, 192.168.1.0/24',
  bypassDirect: 'directly',
  bypassTunnel: 'always through the VPN',
  bypassWay: 'How to route it',
  bypassAdd: 'Add',
  bypassRemove: 'Remove {v}',
  bypassEmpty: 'No exceptions yet',
  bypassBadName: 'Not a site name: for example, bank.example',
  bypassBadNetwork: 'Not a network: give an address or address/prefix, for example 10.0.0.0/8',
  bypassDuplicate: '{v} is already in the list',
  outsideApps: 'Apps outside the VPN',
  outsideAppsOn: 'Started past the tunnel from the applications menu as "Name (outside VPN)"',
  outsideAdd: 'Add an app\u2026',
  outsideRemove: 'Remove {name}',
  support: 'Support',
  updateTo: '\u2B06\uFE0F Update to v{v}',
  updating: 'Downloading update\u2026',
  updateRestarting: 'Done \u2014 the app will restart\u2026',
  upToDate: 'up to date',
  updateRequired: 'Update required',
  updateText: 'Install version {v} or newer to keep using Quorvantis.',
  update: 'Update',
  loading: 'Loading\u2026',
  supportTitle: 'Support',
  supportHint: "Describe the issue \u2014 we'll reply in the app and can also follow up on Telegram.",
  supportPlaceholder: 'What happened? Describe it in as much detail as you can\u2026',
  send: 'Send',
  sending: 'Sending\u2026',

  // Accessible names of controls that show only an icon or a symbol.
  connectAction: 'Connect',
  disconnectAction: 'Disconnect',
  close: 'Close',
};

export const tables: Record<Lang, Table> = { ru, en };

/**
 * Text for a key in the given language; a key missing there falls back to the Russian text, then
 * to the key itself. Each named value replaces the first "{name}" in the text.
 */
export function lookup(lang: Lang, key: Key, vars?: Vars): string {
  return lookupIn(tables, lang, key, vars);
}

/** The lookup over any pair of tables; a table may lack keys, which then fall back as above. */
export function lookupIn<K extends string>(all: Record<Lang, Partial<Record<K, string>>>, lang: Lang, key: K, vars?: Vars): string {
  let text = all[lang]?.[key] ?? all.ru[key] ?? key;
  if (vars) {
    for (const [name, value] of Object.entries(vars)) {
      // A function replacement keeps "$&" and similar in the value literal.
      text = text.replace(`{${name}}`, () => String(value));
    }
  }
  return text;
}

export function translator(lang: Lang): Translate {
  return (key, vars) => lookup(lang, key, vars);
}

/** The stored choice, else Russian for a browser language starting with "ru", else English. */
export function detectLang(stored: string | null, browserLang: string | undefined): Lang {
  if (stored === 'ru' || stored === 'en') return stored;
  return (browserLang ?? '').toLowerCase().startsWith('ru') ? 'ru' : 'en';
}

export function loadLang(): Lang {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(LANG_KEY);
  } catch {
    // Storage may be unavailable in a locked-down webview; fall back to the browser language.
  }
  return detectLang(stored, typeof navigator === 'undefined' ? undefined : navigator.language);
}

export function saveLang(lang: Lang): void {
  try {
    localStorage.setItem(LANG_KEY, lang);
  } catch {
    // Not fatal: the choice then lasts for this window only.
  }
}
