import { describe, expect, it } from 'vitest';
import { displayDomain, parseEntry, type BypassEntry } from '../src/bypass';

const listed: BypassEntry[] = [
  { kind: 'domain', value: 'bank.example', way: 'direct' },
  { kind: 'network', value: '10.0.0.0/8', way: 'tunnel' },
];

describe('a typed exception', () => {
  it.each([
    // Sites: one written form, whatever the user typed around it.
    ['Bank.Example.', 'domain', 'bank.example'],
    ['  *.shop.example ', 'domain', 'shop.example'],
    ['.gov.example', 'domain', 'gov.example'],
    ['ru', 'domain', 'ru'],
    ['_dmarc.example', 'domain', '_dmarc.example'],
    ['пример.рф', 'domain', 'xn--e1afmkfd.xn--p1ai'],
    ['ПРИМЕР.РФ', 'domain', 'xn--e1afmkfd.xn--p1ai'],
    // Networks: host bits past the prefix cleared, a single host without /32.
    ['192.168.1.7/24', 'network', '192.168.1.0/24'],
    ['192.168.1.7', 'network', '192.168.1.7'],
    ['192.168.1.7/32', 'network', '192.168.1.7'],
    ['255.255.255.255/1', 'network', '128.0.0.0/1'],
    ['0.0.0.0/0', 'network', '0.0.0.0/0'],
  ])('%j is the %s %j', (typed, kind, value) => {
    expect(parseEntry(typed, [])).toEqual({ ok: true, kind, value });
  });

  it.each([
    ['a..b', 'bad-name'],
    ['-bank.example', 'bad-name'],
    ['bank-.example', 'bad-name'],
    ['bank example', 'bad-name'],
    ['https://bank.example', 'bad-network'], // the slashes make it look like a network
    ['bank.example:443', 'bad-name'],
    ['user@bank.example', 'bad-name'],
    [`${'a'.repeat(64)}.example`, 'bad-name'],
    [`${'abcdefghi.'.repeat(26)}example`, 'bad-name'], // 267 characters
    ['bank.123', 'bad-name'],
    ['*.', 'bad-name'],
    ['', 'bad-name'],
    ['256.1.1.1', 'bad-network'],
    ['10.0.0', 'bad-network'],
    ['10.0.0.1/33', 'bad-network'],
    ['10.0.0.1/', 'bad-network'],
    ['10.0.0.1/8/8', 'bad-network'],
    ['010.0.0.1', 'bad-network'], // a leading zero reads as octal to some tools: refused, not guessed
    ['10.0.0.0/-1', 'bad-network'],
  ])('%j is refused as %s', (typed, problem) => {
    expect(parseEntry(typed, [])).toEqual({ ok: false, problem });
  });

  it('is refused when the same site or network is listed, whichever way it goes', () => {
    expect(parseEntry('BANK.example', listed)).toEqual({ ok: false, problem: 'duplicate' });
    expect(parseEntry('10.1.2.3/8', listed)).toEqual({ ok: false, problem: 'duplicate' });
    // A name under a listed site, or a network inside a listed one, is an exception of its own.
    expect(parseEntry('login.bank.example', listed)).toEqual({ ok: true, kind: 'domain', value: 'login.bank.example' });
    expect(parseEntry('10.1.0.0/16', listed)).toEqual({ ok: true, kind: 'network', value: '10.1.0.0/16' });
  });
});

describe('a listed site as the user reads it', () => {
  it.each([
    ['xn--e1afmkfd.xn--p1ai', 'пример.рф'],
    ['www.xn--mnchen-3ya.example', 'www.münchen.example'],
    ['xn--bcher-kva.example', 'bücher.example'],
    ['bank.example', 'bank.example'],
    // Not punycode after all: shown as written.
    ['xn--99999999999.example', 'xn--99999999999.example'],
    ['xn--a.example', 'xn--a.example'],
  ])('%j reads %j', (value, shown) => {
    expect(displayDomain(value)).toBe(shown);
  });

  it('reads back what the page wrote for any typed name', () => {
    for (const typed of ['пример.рф', 'München.example', 'ДОМ.рф', 'ελληνικά.example']) {
      const parsed = parseEntry(typed, []);
      expect(parsed.ok).toBe(true);
      if (parsed.ok) expect(displayDomain(parsed.value)).toBe(typed.toLowerCase());
    }
  });
});
