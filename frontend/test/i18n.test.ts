import { describe, expect, it } from 'vitest';
import { detectLang, en, lookup, lookupIn, ru, translator, type Lang } from '../src/i18n';

describe('text lookup', () => {
  const tables: Record<Lang, Partial<Record<'both' | 'onlyRu' | 'tpl' | 'missing', string>>> = {
    ru: { both: 'оба', onlyRu: 'только русский', tpl: '{a} и {b}, {a}' },
    en: { both: 'both', tpl: '{a} and {b}, {a}' },
  };

  it('falls back to Russian, then to the key', () => {
    expect(lookupIn(tables, 'en', 'both')).toBe('both');
    expect(lookupIn(tables, 'en', 'onlyRu')).toBe('только русский');
    expect(lookupIn(tables, 'ru', 'missing')).toBe('missing');
    expect(lookupIn(tables, 'en', 'missing')).toBe('missing');
  });

  it('replaces only the first occurrence of each placeholder, literally', () => {
    expect(lookupIn(tables, 'en', 'tpl', { a: 1, b: 'x' })).toBe('1 and x, {a}');
    expect(lookupIn(tables, 'en', 'tpl', { a: '$&$1', b: '$$' })).toBe('$&$1 and $$, {a}');
  });

  it('fills the version into the real table', () => {
    expect(lookup('en', 'updateTo', { v: '0.24' })).toBe('\u2B06\uFE0F Update to v0.24');
    expect(lookup('ru', 'updateText', { v: '2.0' })).toBe('Установите версию 2.0 или новее, чтобы продолжить пользоваться Quorvantis.');
  });

  it('takes only the keys of the table', () => {
    const t = translator('en');
    // The type check of the build fails if a misspelt key is accepted (the directive is then unused).
    // @ts-expect-error 'conecting' is not a key
    expect(t('conecting')).toBe('conecting');
  });
});

describe('string table', () => {
  it('has every key in both languages', () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(ru).sort());
  });

  it('uses the single ellipsis, em dash and arrow characters', () => {
    for (const table of [en, ru]) {
      for (const [key, text] of Object.entries(table)) {
        expect(text, key).not.toContain('...');
        expect(text, key).not.toMatch(/ - /);
      }
      for (const key of ['connecting', 'disconnecting', 'updating', 'loading', 'supportPlaceholder', 'sending', 'updateRestarting'] as const) {
        expect(table[key], key).toMatch(/\u2026$/);
      }
      for (const key of ['settingsUpdateAvailable', 'updateRestarting', 'supportHint'] as const) {
        expect(table[key], key).toContain(' \u2014 ');
      }
      expect(table.updateTo.startsWith('\u2B06\uFE0F ')).toBe(true);
    }
  });
});

describe('language choice', () => {
  it.each([
    ['en', 'ru-RU', 'en'],
    ['ru', 'en-US', 'ru'],
    [null, 'ru-RU', 'ru'],
    [null, 'RU', 'ru'],
    [null, 'en-GB', 'en'],
    [null, 'uk-UA', 'en'],
    [null, undefined, 'en'],
    ['de', 'ru', 'ru'],
  ] as const)('stored %s with browser %s gives %s', (stored, browser, want) => {
    expect(detectLang(stored, browser)).toBe(want);
  });
});
