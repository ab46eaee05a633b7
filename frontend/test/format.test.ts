import { describe, expect, it } from 'vitest';
import { compareVersions, formatBytes, formatDuration, formatSpeed, pingBadge, regionCode, regionName, supportTextLongEnough } from '../src/format';
import { translator } from '../src/i18n';

describe('byte amounts and speeds', () => {
  it.each([
    [0, 'en', '0 B'],
    [512, 'en', '512 B'],
    [1023.4, 'en', '1023 B'],
    [1024, 'en', '1.0 KB'],
    [1536, 'en', '1.5 KB'],
    [12 * 1024 * 1024, 'en', '12 MB'],
    [1023 * 1024, 'en', '1023 KB'],
    [1024 * 1024, 'en', '1.0 MB'],
    [5 * 1024 ** 3, 'en', '5.0 GB'],
    [2048 * 1024 ** 4, 'en', '2048 TB'],
    [512, 'ru', '512 Б'],
    [1536, 'ru', '1.5 КБ'],
    [12 * 1024 * 1024, 'ru', '12 МБ'],
    [3 * 1024 ** 4, 'ru', '3.0 ТБ'],
  ] as const)('%d bytes in %s is %s', (n, lang, want) => {
    expect(formatBytes(n, lang)).toBe(want);
  });

  it('writes a speed as the amount per second', () => {
    expect(formatSpeed(2_000_000, 'en')).toBe('1.9 MB/s');
    expect(formatSpeed(2_000_000, 'ru')).toBe('1.9 МБ/с');
    expect(formatSpeed(0, 'en')).toBe('0 B/s');
  });
});

describe('durations', () => {
  it.each([
    [307, '05:07'],
    [3723, '1:02:03'],
    [59, '00:59'],
    [59.9, '00:59'],
    [3600, '1:00:00'],
    [36000 + 61, '10:01:01'],
    [-5, '00:00'],
    [0, '00:00'],
  ])('%d s reads %s', (s, want) => {
    expect(formatDuration(s)).toBe(want);
  });
});

describe('version comparison', () => {
  it.each([
    ['1.2', '1.2.0', 0],
    ['1.10', '1.9', 1],
    ['1.9', '1.10', -1],
    ['1.9.5', '2.0', -1],
    ['2.0.0', '2.0', 0],
    ['0.23', '0.24', -1],
    ['1.2-beta', '1.2', 0],
    ['1.x', '1.0', 0],
    ['', '0', 0],
    ['3', '2.99.99', 1],
  ] as const)('%s vs %s gives %d', (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
  });
});

describe('region names from flags', () => {
  it('reads the two regional-indicator letters', () => {
    expect(regionCode('\u{1F1E9}\u{1F1EA}')).toBe('DE');
    expect(regionCode('\u{1F1F3}\u{1F1F1} extra')).toBe('NL');
    expect(regionCode('\u{1F310}')).toBeNull();
    expect(regionCode('DE')).toBeNull();
    expect(regionCode('')).toBeNull();
    expect(regionCode('\u{1F1E9}')).toBeNull();
  });

  it('names the region in the UI language, else uses the country text', () => {
    expect(regionName({ flag: '\u{1F1E9}\u{1F1EA}', country: 'x' }, 'en')).toBe('Germany');
    expect(regionName({ flag: '\u{1F1E9}\u{1F1EA}', country: 'x' }, 'ru')).toBe('Германия');
    expect(regionName({ flag: '', country: 'Testland' }, 'en')).toBe('Testland');
    // AA is a private-use code: no display name comes back.
    expect(regionName({ flag: '\u{1F1E6}\u{1F1E6}', country: 'Private' }, 'en')).toBe('Private');
  });
});

describe('ping badge', () => {
  const t = translator('en');
  it.each([
    [undefined, '\u2014', 'ping-na'],
    [-1, 'n/a', 'ping-bad'],
    [0, '0 ms', 'ping-good'],
    [79, '79 ms', 'ping-good'],
    [80, '80 ms', 'ping-ok'],
    [159, '159 ms', 'ping-ok'],
    [160, '160 ms', 'ping-slow'],
    [2000, '2000 ms', 'ping-slow'],
  ])('entry %s shows %s (%s)', (entry, text, cls) => {
    expect(pingBadge(entry, t)).toEqual({ text, cls });
  });

  it('uses the Russian unit and "n/a"', () => {
    const ru = translator('ru');
    expect(pingBadge(42, ru).text).toBe('42 мс');
    expect(pingBadge(-1, ru).text).toBe('нет');
  });
});

describe('support text length', () => {
  it('counts code points of the trimmed text', () => {
    expect(supportTextLongEnough('   привет   ')).toBe(false);
    expect(supportTextLongEnough('  абвгдежзий  ')).toBe(true);
    expect(supportTextLongEnough('\n\t123456789 \n')).toBe(false);
    expect(supportTextLongEnough('1234567890')).toBe(true);
    // Five emoji are ten UTF-16 units but five characters.
    expect(supportTextLongEnough('\u{1F600}'.repeat(5))).toBe(false);
  });
});
