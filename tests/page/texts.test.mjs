// The texts and formats of the page in both languages: the tables, t, plural, the formats,
// country names, esc, and the error texts for every code the program sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, snapshot } from './page_scope.mjs';

const page = loadPage();
const I18N = page.get('I18N');
const inLang = (lang, fn) => {
  page.set('lang', lang);
  try {
    return fn();
  } finally {
    page.set('lang', 'ru');
  }
};

test('both languages hold the same keys with the same placeholders, and only the hero text holds markup', () => {
  const ru = Object.keys(I18N.ru), en = Object.keys(I18N.en);
  assert.equal(ru.length, 228);
  assert.deepEqual(en, ru);
  const names = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  for (const key of ru) {
    assert.match(key, /^[a-z0-9_]+(\.[a-z0-9_]+)*$/, key);
    assert.deepEqual(names(I18N.en[key]), names(I18N.ru[key]), key);
    assert.equal(/[<>]/.test(I18N.ru[key]) || /[<>]/.test(I18N.en[key]), key === 'onb.hero', key);
  }
});

test('t fills placeholders once, falls back to Russian and then to the key', () => {
  const cases = [
    ['en', 'toast.connected', { name: 'Germany #3' }, 'Connected: Germany #3'],
    ['ru', 'toast.sub_added', { n: 5, srv: 'серверов' }, 'Подписка добавлена · 5 серверов'],
    ['en', 'set.routes.sum', { p: 2 }, 'Through VPN: 2 · Direct: {d}'],
    ['en', 'no.such.key', { n: 1 }, 'no.such.key'],
    ['de', 'tb.close', undefined, 'Закрыть'],
    ['en', 'constructor', undefined, 'constructor'],
    // A value is inserted as written: its braces and replacement patterns stay.
    ['en', 'empty.search', { q: '{q}' }, 'Nothing matches “{q}”. Try a country name or a protocol such as REALITY.'],
    ['en', 'toast.connected', { name: "$& $' $1 {name}" }, "Connected: $& $' $1 {name}"],
    ['en', 'set.routes.sum', { p: '{d}', d: 'x' }, 'Through VPN: {d} · Direct: x'],
  ];
  for (const [lang, key, vars, want] of cases) {
    assert.equal(inLang(lang, () => page.call('t', key, vars)), want, `${lang} ${key}`);
  }
  // A placeholder used twice is filled twice.
  I18N.en['test.twice'] = '{n} and {n}';
  assert.equal(inLang('en', () => page.call('t', 'test.twice', { n: 7 })), '7 and 7');
  delete I18N.en['test.twice'];
});

test('plural picks the Russian forms by the last two digits and the English by one', () => {
  const ru = { 0: 'серверов', 1: 'сервер', 2: 'сервера', 5: 'серверов', 11: 'серверов', 12: 'серверов', 21: 'сервер', 22: 'сервера', 25: 'серверов', 101: 'сервер', 111: 'серверов', 1004: 'сервера' };
  for (const [n, want] of Object.entries(ru)) assert.equal(inLang('ru', () => page.call('plural', Number(n), 'srv')), want, `ru ${n}`);
  const en = { 0: 'servers', 1: 'server', 2: 'servers', 21: 'servers' };
  for (const [n, want] of Object.entries(en)) assert.equal(inLang('en', () => page.call('plural', Number(n), 'srv')), want, `en ${n}`);
  assert.equal(inLang('ru', () => page.call('plural', 3, 'day')), 'дня');
  // Another language: Russian texts, English rule.
  assert.equal(inLang('de', () => page.call('plural', 21, 'srv')), 'серверов');
});

test('sizes, speeds and durations in both languages', () => {
  const bytes = [
    [0, '0 Б', '0 B'],
    [1023, '1023 Б', '1023 B'],
    [1024, '1,0 КБ', '1.0 KB'],
    [1536, '1,5 КБ', '1.5 KB'],
    [102400, '100 КБ', '100 KB'],
    [5 * 1024 ** 3 + 1024 ** 3 / 4, '5,3 ГБ', '5.3 GB'],
    [5 * 1024 ** 5, '5120 ТБ', '5120 TB'],
    ['abc', '0 Б', '0 B'],
    [undefined, '0 Б', '0 B'],
  ];
  for (const [v, ru, en] of bytes) {
    assert.equal(inLang('ru', () => page.call('fmtBytes', v)), ru, `ru ${v}`);
    assert.equal(inLang('en', () => page.call('fmtBytes', v)), en, `en ${v}`);
  }
  assert.equal(inLang('ru', () => page.call('fmtSpeed', 1536)), '1,5 КБ/с');
  assert.equal(inLang('en', () => page.call('fmtSpeed', 0)), '0 B/s');
  assert.equal(inLang('de', () => page.call('fmtBytes', 1536)), '1.5 КБ');

  const times = [[3723000, '01:02:03'], [100 * 3600 * 1000, '100:00:00'], [-5000, '00:00:00'], [999, '00:00:00'], [NaN, '00:00:00']];
  for (const [ms, want] of times) assert.equal(page.call('fmtTime', ms), want, String(ms));
});

test('age, days left and Windows names', () => {
  const now = page.now() / 1000;
  const ages = [
    [now - 59, 'только что', 'just now'],
    [now - 60, '1 мин назад', '1 min ago'],
    [now - 3599, '59 мин назад', '59 min ago'],
    [now - 25 * 3600, '25 ч назад', '25 h ago'],
    [now + 600, 'только что', 'just now'],
  ];
  for (const [time, ru, en] of ages) {
    assert.equal(inLang('ru', () => page.call('ago', time)), ru);
    assert.equal(inLang('en', () => page.call('ago', time)), en);
  }
  assert.equal(page.call('daysLeft', now + 36 * 3600), 1);
  assert.equal(page.call('daysLeft', now - 1), -1);
  assert.equal(page.call('daysLeft', now + 5 * 86400 + 3600), 5);

  const names = [
    ['10.0.22631', 'Windows 11 (22631)'],
    ['10.0.22000', 'Windows 11 (22000)'],
    ['10.0.19045', 'Windows 10 (19045)'],
    ['10.0', 'Windows 10 (10.0)'],
    ['10.0.x', 'Windows 10 (10.0.x)'],
  ];
  for (const [v, want] of names) assert.equal(page.call('winName', v), want, v);
});

test('country names follow the language, with "Other" for an unknown country and the code when the browser has no name', () => {
  const cases = [
    ['ru', 'DE', 'Германия'],
    ['en', 'DE', 'Germany'],
    ['ru', 'UN', 'Другое'],
    ['en', '', 'Other'],
    ['en', null, 'Other'],
    ['en', 'not-a-region', 'not-a-region'],
  ];
  for (const [lang, code, want] of cases) assert.equal(inLang(lang, () => page.call('cname', code)), want, `${lang} ${code}`);
});

test('esc makes any value safe as text and as a double-quoted attribute', () => {
  const cases = [
    [null, ''],
    [undefined, ''],
    [0, '0'],
    ['<img src=x onerror="alert(1)">&', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;&amp;'],
    ["it's", "it's"],
  ];
  for (const [v, want] of cases) assert.equal(page.call('esc', v), want);
  // Markup built from escaped data shows the data as text.
  const div = page.document.createElement('div');
  const hostile = '"><b id="x">bold</b>';
  div.innerHTML = `<span title="${page.call('esc', hostile)}">${page.call('esc', hostile)}</span>`;
  assert.equal(div.querySelector('span').textContent, hostile);
  assert.equal(div.querySelector('span').title, hostile);
  assert.equal(div.querySelector('#x'), null);
});

test('errText maps every code the program sends, with or without the tunnel prefix', () => {
  const cases = [
    [null, ''],
    ['', ''],
    ['device_limit', 'err.device_limit'],
    ['invalid_url', 'err.invalid_url'],
    ['network:timeout', 'err.network'],
    ['http:404', 'err.http404'],
    ['http:500', ['err.http', { code: '500' }]],
    ['http:', ['err.http', { code: '' }]],
    ['empty', 'err.empty'],
    ['parse:bad json', 'err.parse'],
    ['no_server', 'err.no_server'],
    ['no_subscription', 'err.no_subscription'],
    ['server_unreachable', 'err.server_unreachable'],
    ['core_crashed', 'err.core_crashed'],
    ['core_start:denied', 'err.core'],
    ['core_exited', 'err.core'],
    ['core_timeout', 'err.core'],
    ['proxy:registry', 'err.proxy'],
    ['service_missing', 'err.service_missing'],
    ['tun:service_missing', 'err.service_missing'],
    ['service_install_cancelled', 'err.service_cancelled'],
    ['service_install:exit 5', 'err.service_install'],
    ['service_install:not responding', 'err.service_install'],
    ['service_busy:start', 'err.service_busy'],
    ['service_bad_reply', 'err.service_busy'],
    ['service_error', 'err.service_busy'],
    ['tun:service_error', 'err.service_busy'],
    ['killswitch_active', 'err.killswitch_active'],
    ['tun:killswitch_active', 'err.killswitch_active'],
    ['tun:no_traffic', 'err.tun'],
    ['tun:core_start:x', 'err.tun'],
    ['tun_failed', 'tun_failed'],
    ['not_connected', 'not_connected'],
    ['no_update', 'no_update'],
    ['invalid type: string "x", expected a boolean', 'invalid type: string "x", expected a boolean'],
  ];
  for (const lang of ['ru', 'en']) {
    for (const [code, want] of cases) {
      const expected = typeof want === 'string' && want.startsWith('err.') ? I18N[lang][want]
        : Array.isArray(want) ? I18N[lang][want[0]].replace('{code}', want[1].code) : want;
      assert.equal(inLang(lang, () => page.call('errText', code)), expected, `${lang} ${code}`);
    }
  }
  assert.equal(inLang('en', () => page.call('errText', 'http:500')), 'The subscription server returned an error (500). Try again later.');
});

test('the first render fills every keyed element, and a new language refills them', async () => {
  const p = loadPage({ replies: { get_state: snapshot({ settings: { lang: 'en' } }) } });
  await p.start();
  const check = (lang) => {
    assert.equal(p.document.documentElement.lang, lang);
    for (const el of p.document.querySelectorAll('[data-i18n]')) assert.equal(el.textContent, I18N[lang][el.dataset.i18n]);
    for (const el of p.document.querySelectorAll('[data-i18n-ph]')) assert.equal(el.placeholder, I18N[lang][el.dataset.i18nPh]);
    for (const el of p.document.querySelectorAll('[data-i18n-aria]')) {
      assert.equal(el.getAttribute('aria-label'), I18N[lang][el.dataset.i18nAria]);
      assert.equal(el.title, I18N[lang][el.dataset.i18nAria]);
    }
    for (const el of p.document.querySelectorAll('[data-lang]')) assert.equal(el.getAttribute('aria-pressed'), String(el.dataset.lang === lang));
  };
  check('en');
  assert.equal(p.$('.gt').textContent, 'works in Russia');
  await p.emit('state', snapshot({ settings: { lang: 'ru' } }));
  check('ru');
  assert.equal(p.$('.gt').textContent, 'работает в России');
  p.close();
});
