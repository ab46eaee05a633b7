// Number, duration and version formats, region names and ping badges.

import type { Lang, Translate } from './i18n';
import type { Server } from './controller';

const unitsEn = ['KB', 'MB', 'GB', 'TB'];
const unitsRu = ['КБ', 'МБ', 'ГБ', 'ТБ'];

export function formatBytes(n: number, lang: Lang): string {
  if (n < 1024) return `${Math.round(n)} ${lang === 'ru' ? 'Б' : 'B'}`;
  const units = lang === 'ru' ? unitsRu : unitsEn;
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v).toString()} ${units[i]}`;
}

export function formatSpeed(bytesPerSecond: number, lang: Lang): string {
  return `${formatBytes(bytesPerSecond, lang)}/${lang === 'ru' ? 'с' : 's'}`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** H:MM:SS from one hour on, else MM:SS. */
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
}

function versionPiece(p: string | undefined): number {
  const m = /^\d+/.exec(p ?? '');
  return m ? parseInt(m[0], 10) : 0;
}

/** -1 when a is lower than b, 1 when higher, 0 when equal; missing pieces count as 0. */
export function compareVersions(a: string, b: string): -1 | 0 | 1 {
  const pa = a.split('.');
  const pb = b.split('.');
  const len = Math.max(pa.length, pb.length);
  for (let i = 0; i < len; i++) {
    const x = versionPiece(pa[i]);
    const y = versionPiece(pb[i]);
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

const RI_A = 0x1f1e6;
const RI_Z = 0x1f1ff;

/** The two-letter region code spelled by a flag's regional-indicator symbols, or null. */
export function regionCode(flag: string | undefined | null): string | null {
  const cps = [...(flag ?? '')].map((c) => c.codePointAt(0) ?? 0);
  if (cps.length < 2 || cps[0] < RI_A || cps[0] > RI_Z) return null;
  return cps
    .slice(0, 2)
    .map((cp) => String.fromCharCode(65 + cp - RI_A))
    .join('');
}

const displayNames = new Map<Lang, Intl.DisplayNames | null>();

function regionDisplayNames(lang: Lang): Intl.DisplayNames | null {
  if (!displayNames.has(lang)) {
    let dn: Intl.DisplayNames | null = null;
    try {
      dn = new Intl.DisplayNames([lang], { type: 'region', fallback: 'none' });
    } catch {
      dn = null;
    }
    displayNames.set(lang, dn);
  }
  return displayNames.get(lang) ?? null;
}

/** The region's name from the flag in the UI language, else the server's country text. */
export function regionName(server: Pick<Server, 'flag' | 'country'>, lang: Lang): string {
  const code = regionCode(server.flag);
  if (code) {
    try {
      const name = regionDisplayNames(lang)?.of(code);
      if (name) return name;
    } catch {
      // A code the browser rejects falls through to the country text.
    }
  }
  return server.country;
}

export interface Badge {
  text: string;
  cls: 'ping-na' | 'ping-bad' | 'ping-good' | 'ping-ok' | 'ping-slow';
}

export function pingBadge(entry: number | undefined | null, t: Translate): Badge {
  if (entry === undefined || entry === null || Number.isNaN(entry)) return { text: '\u2014', cls: 'ping-na' };
  if (entry < 0) return { text: t('pingNone'), cls: 'ping-bad' };
  const text = `${entry} ${t('pingUnit')}`;
  if (entry < 80) return { text, cls: 'ping-good' };
  if (entry < 160) return { text, cls: 'ping-ok' };
  return { text, cls: 'ping-slow' };
}

export const SUPPORT_MIN_CHARS = 10;

/** A support message is long enough when its trimmed text has at least 10 code points. */
export function supportTextLongEnough(text: string): boolean {
  return [...text.trim()].length >= SUPPORT_MIN_CHARS;
}
