// The user's exceptions to the tunnel as the settings list edits them: what a typed entry means
// (a site or a network), its one written form, and why it is refused.

export type BypassKind = 'domain' | 'network';
export type BypassWay = 'direct' | 'tunnel';

/** One of the user's exceptions, as the controller keeps it. */
export interface BypassEntry {
  kind: BypassKind;
  value: string;
  way: BypassWay;
}

export type EntryProblem = 'bad-name' | 'bad-network' | 'duplicate';

export type ParsedEntry = { ok: true; kind: BypassKind; value: string } | { ok: false; problem: EntryProblem };

const LABEL = /^[a-z0-9_](?:[a-z0-9_-]{0,61}[a-z0-9_])?$/;
const OCTET = /^(?:0|[1-9]\d{0,2})$/;

/**
 * A network written as an address ("192.168.1.10", one host) or an address and a prefix length
 * ("10.0.0.0/8"). Bits past the prefix are cleared, so "192.168.1.7/24" is 192.168.1.0/24; a
 * host alone is written without "/32".
 */
export function normalizeNetwork(text: string): string | null {
  const [addr, prefixText, ...rest] = text.split('/');
  if (rest.length > 0) return null;
  const parts = addr.split('.');
  if (parts.length !== 4 || !parts.every((p) => OCTET.test(p) && Number(p) <= 255)) return null;
  let prefix = 32;
  if (prefixText !== undefined) {
    if (!/^\d{1,2}$/.test(prefixText)) return null;
    prefix = Number(prefixText);
    if (prefix > 32) return null;
  }
  const value = parts.reduce((acc, p) => acc * 256 + Number(p), 0);
  const size = 2 ** (32 - prefix);
  const base = Math.floor(value / size) * size;
  const octets = [24, 16, 8, 0].map((shift) => Math.floor(base / 2 ** shift) % 256);
  return prefix === 32 ? octets.join('.') : `${octets.join('.')}/${prefix}`;
}

/**
 * A site's name as the rules match it: lower case, international names in their ASCII
 * ("xn--") form, without a leading "*." or "." (a site always takes the names under it along)
 * and without the trailing dot.
 */
export function normalizeDomain(text: string): string | null {
  let name = text.toLowerCase();
  if (name.startsWith('*.')) name = name.slice(2);
  else if (name.startsWith('.')) name = name.slice(1);
  if (name.endsWith('.')) name = name.slice(0, -1);
  if (name === '' || /[\s/:?#@\\[\]%]/.test(name)) return null;
  if (/[^\x00-\x7f]/.test(name)) {
    // The browser's own conversion of international names (UTS #46, as in an address bar).
    try {
      name = new URL(`http://${name}/`).hostname;
    } catch {
      return null;
    }
  }
  if (name.length > 253) return null;
  const labels = name.split('.');
  if (!labels.every((l) => LABEL.test(l))) return null;
  // A last label of digits only is an address, or a mistyped one, never a site.
  if (/^\d+$/.test(labels[labels.length - 1])) return null;
  return name;
}

/** Whether what the user typed is meant as a network: digits, dots and a slash only, or a slash. */
function looksLikeNetwork(text: string): boolean {
  return text.includes('/') || /^[\d.]+$/.test(text);
}

/** What a typed entry is, in its written form, or why it cannot be added to `list`. */
export function parseEntry(typed: string, list: readonly BypassEntry[]): ParsedEntry {
  const text = typed.trim();
  const kind: BypassKind = looksLikeNetwork(text) ? 'network' : 'domain';
  const value = kind === 'network' ? normalizeNetwork(text) : normalizeDomain(text);
  if (value === null) return { ok: false, problem: kind === 'network' ? 'bad-network' : 'bad-name' };
  // One entry per site or network: a second one, of either way, would contradict the first.
  if (list.some((e) => e.kind === kind && e.value === value)) return { ok: false, problem: 'duplicate' };
  return { ok: true, kind, value };
}

/** RFC 3492 decoding of one label's punycode (without "xn--"); null when it is not punycode. */
function punycodeDecode(input: string): string | null {
  const base = 36, tMin = 1, tMax = 26, skew = 38, damp = 700;
  const adapt = (delta: number, points: number, first: boolean) => {
    delta = first ? Math.floor(delta / damp) : delta >> 1;
    delta += Math.floor(delta / points);
    let k = 0;
    while (delta > ((base - tMin) * tMax) >> 1) {
      delta = Math.floor(delta / (base - tMin));
      k += base;
    }
    return k + Math.floor(((base - tMin + 1) * delta) / (delta + skew));
  };
  const digit = (c: number) => (c >= 48 && c <= 57 ? c - 22 : c >= 97 && c <= 122 ? c - 97 : base);
  const dash = input.lastIndexOf('-');
  const out: number[] = dash > 0 ? [...input.slice(0, dash)].map((c) => c.charCodeAt(0)) : [];
  let n = 128, i = 0, bias = 72;
  for (let at = dash > 0 ? dash + 1 : 0; at < input.length; ) {
    const old = i;
    for (let w = 1, k = base; ; k += base) {
      if (at >= input.length) return null;
      const d = digit(input.charCodeAt(at++));
      if (d >= base) return null;
      i += d * w;
      const t = k <= bias ? tMin : k >= bias + tMax ? tMax : k - bias;
      if (d < t) break;
      w *= base - t;
      if (i > 0x10ffff * 64) return null;
    }
    bias = adapt(i - old, out.length + 1, old === 0);
    n += Math.floor(i / (out.length + 1));
    i %= out.length + 1;
    if (n > 0x10ffff) return null;
    out.splice(i++, 0, n);
  }
  const text = String.fromCodePoint(...out);
  // Control characters are nothing a name shows; such a label stays as written.
  return /[\u0000-\u001f\u007f-\u009f]/.test(text) ? null : text;
}

/** A name as the user reads it: punycode labels ("xn--...") shown in their own script. */
export function displayDomain(value: string): string {
  return value
    .split('.')
    .map((label) => (label.startsWith('xn--') ? (punycodeDecode(label.slice(4)) ?? label) : label))
    .join('.');
}
