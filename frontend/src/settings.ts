// Addresses of the service that the page opens in the system browser.
export const links = {
  /** The web site, where a required update is downloaded. */
  site: 'https://quorvantis.app/',
  /** The invite page behind "Invite a friend". */
  invite: 'https://quorvantis.app/invite',
  /** The support chat on Telegram. */
  supportChat: 'https://t.me/quorvantis_support',
} as const;

/** How often the status is polled, and the version fields refreshed. */
export const STATUS_POLL_MS = 1000;
export const VERSION_REFRESH_MS = 15 * 60 * 1000;
/**
 * A gap this long between two ticks of the status poll means the computer slept (or the page was
 * held still): the latency figures are hours old. They are measured again once the network is
 * back, tried at most every WAKE_PING_EVERY_MS, for at most WAKE_PING_FOR_MS after the wake.
 */
export const WAKE_GAP_MS = 60 * 1000;
export const WAKE_PING_EVERY_MS = 5000;
export const WAKE_PING_FOR_MS = 60 * 1000;
/** The support conversation's reload period while its dialog is open, and the delay after a send. */
export const SUPPORT_RELOAD_MS = 5000;
export const SUPPORT_AFTER_SEND_MS = 700;
