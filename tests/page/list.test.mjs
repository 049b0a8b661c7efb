// The server list: grouping, labels, latency cells, the fastest server, search, tabs, the
// rows' clicks and favourites, and its redraws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, snapshot, withSub } from './page_scope.mjs';

const srv = (id, name, country, protocol = 'REALITY', extra = {}) => ({
  id, name, remark: name, country, exit_country: null, lte: false, protocol, ...extra,
});
const A = srv('a00000000001', 'Frankfurt #1', 'DE', 'REALITY');
const B = srv('b00000000002', 'Berlin #2', 'DE', 'gRPC');
const C = srv('c00000000003', 'LTE #1', 'RU', 'gRPC', { lte: true, exit_country: 'FI' });
const D = srv('d00000000004', 'Amsterdam', 'NL', 'WS');
const E = srv('e00000000005', 'Mobile', 'RU', 'XHTTP', { lte: true });
const CONN = snapshot().conn;

async function open(snap, opts = {}) {
  const p = loadPage({ ...opts, replies: { get_state: snap, ...opts.replies } });
  await p.start();
  return p;
}

const rows = (p) => [...p.document.querySelectorAll('#list > *')].map((el) => {
  if (el.matches('.sec')) return `sec:${el.textContent}`;
  if (el.matches('.note')) return 'note';
  if (el.matches('.empty')) return `empty:${el.textContent}`;
  const act = el.querySelector('.loc-main').dataset.act;
  return act === 'fast' ? 'fast' : el.dataset.key;
});

test('groups: one per country and one for LTE servers, in order of first appearance; names and sorting follow the language', async () => {
  const p = await open(withSub([A, B, C, D], { settings: { lang: 'ru', favorites: [] } }));
  const groups = p.call('groups');
  assert.deepEqual(p.json('groups()').map((g) => [g.key, g.lte, g.country, g.servers.map((s) => s.id)]), [
    ['DE', false, 'DE', [A.id, B.id]],
    ['LTE', true, 'RU', [C.id]],
    ['NL', false, 'NL', [D.id]],
  ]);
  assert.deepEqual([...groups.map((g) => p.call('groupName', g))], ['Германия', 'Анти-глушилки', 'Нидерланды']);
  assert.deepEqual(rows(p), ['fast', 'sec:Страны · 2', 'DE', 'NL', 'sec:Для мобильного интернета', 'LTE']);
  assert.equal(p.call('groups').filter((g) => g.lte).length, 1);

  // Sorted by the name in the page's language: in English the order of the codes differs.
  const servers = ['DE', 'AT', 'FI'].map((c, i) => srv(`f0000000000${i}`, c, c));
  await p.emit('state', withSub(servers, { settings: { lang: 'ru', favorites: [] } }));
  assert.deepEqual(rows(p).slice(2), ['AT', 'DE', 'FI'], 'Австрия, Германия, Финляндия');
  await p.emit('state', withSub(servers, { settings: { lang: 'en', favorites: [] } }));
  assert.deepEqual(rows(p).slice(2), ['AT', 'FI', 'DE'], 'Austria, Finland, Germany');
  p.close();
});

test('server labels: the country name and the number at the end of the name', async () => {
  const p = await open(withSub([]));
  const cases = [
    [srv('1', 'Frankfurt # 3 ', 'DE'), 'Germany #3'],
    [srv('2', 'Node #a', 'DE'), 'Germany'],
    [srv('3', 'Plain', 'UN'), 'Other'],
    [srv('4', 'LTE #12', 'RU', 'gRPC', { lte: true, exit_country: 'FI' }), 'Finland #12'],
    [srv('5', 'LTE', 'RU', 'gRPC', { lte: true }), 'LTE bypass'],
    [srv('6', 'x#7', 'XZ'), 'XZ #7'],
  ];
  for (const [s, want] of cases) assert.equal(p.call('serverLabel', s), want, s.name);
  p.close();
});

test('latency cells: grade by value, instability only with an id, the untested and the silent', async () => {
  const p = await open(withSub([A], { unstable: [A.id] }));
  const cell = (v, id) => {
    const el = p.document.createElement('div');
    el.innerHTML = p.call('pingHtml', v, id);
    const c = el.firstElementChild;
    return [c.className, c.textContent, c.getAttribute('title')];
  };
  const cases = [
    // [value, id, class, text, tooltip]
    [undefined, undefined, 'ping na', '—', null],
    [null, undefined, 'ping na', 'no response', null],
    [80, undefined, 'ping q3', '80 ms', null],
    [599, undefined, 'ping q3', '599 ms', null],
    [600, undefined, 'ping q2', '600 ms', null],
    [1199, undefined, 'ping q2', '1199 ms', null],
    [1200, undefined, 'ping q1', '1200 ms', null],
    [80, A.id, 'ping q1', '80 ms', 'Answers only some of the time'],
    [80, B.id, 'ping q3', '80 ms', null],
  ];
  for (const [v, id, cls, text, tip] of cases) assert.deepEqual(cell(v, id), [cls, text, tip], `${v} ${id}`);
  assert.equal(p.document.querySelectorAll('.ping.q3 .bars > i').length, 0);
  p.get('ST').pinging = true;
  assert.deepEqual(cell(undefined), ['ping na', '…', null]);
  p.close();
});

test('group latency and the fastest server', async () => {
  const p = await open(withSub([A, B, C, D]));
  const ST = p.get('ST');
  const de = () => p.call('groups')[0];
  const cases = [
    // [pings, groupPing of DE]
    [{ [A.id]: 80, [B.id]: null }, 80],
    [{ [A.id]: 300, [B.id]: 120 }, 120],
    [{ [A.id]: null, [B.id]: null }, null],
    [{ [A.id]: null }, undefined],
    [{}, undefined],
  ];
  for (const [pings, want] of cases) {
    ST.pings = pings;
    assert.equal(p.call('groupPing', de()), want, JSON.stringify(pings));
  }

  const fastest = (parts) => {
    Object.assign(ST, parts);
    const f = p.call('fastest');
    return f ? f.id : f;
  };
  // With the key best the program's choice stands; without it the quickest non-LTE answer.
  assert.equal(fastest({ best: D.id, pings: { [A.id]: 10 } }), D.id);
  assert.equal(fastest({ best: null }), null);
  assert.equal(fastest({ best: 'gone' }), null);
  delete ST.best;
  assert.equal(fastest({ pings: { [A.id]: 90, [B.id]: 50, [C.id]: 5, [D.id]: 50 } }), B.id, 'LTE never wins; a tie keeps the first');
  assert.equal(fastest({ pings: { [A.id]: null } }), null);
  p.close();
});

test('the fastest row names the fastest server, and its click always asks for the fastest', async () => {
  const p = await open(withSub([A, B, D], { best: null, pings: { [A.id]: 90 } }));
  const fast = () => p.$('#list [data-act="fast"]');
  assert.equal(fast().querySelector('small').textContent, 'Checking servers…');
  assert.equal(fast().querySelector('.ping'), null);
  p.click(fast());
  await p.emit('state', withSub([A, B, D], { best: B.id, pings: { [B.id]: 42 }, conn: { ...CONN, status: 'on', server_id: A.id } }));
  assert.equal(fast().querySelector('small').textContent, 'Right now: Germany #2');
  assert.equal(fast().querySelector('.ping').textContent, '42 ms');
  p.click(fast().querySelector('.ping'));
  assert.deepEqual(p.calls('invoke', 'connect').map((c) => c[2]), [{ serverId: null, group: '*' }, { serverId: null, group: '*' }]);
  p.close();
});

test('search, tabs and what an empty list says', async () => {
  const p = await open(withSub([A, B, C, D], { settings: { lang: 'en', favorites: ['NL', 'XX'] } }));
  const search = async (q) => {
    p.$('#q').value = q;
    p.$('#q').dispatchEvent(new p.window.Event('input'));
  };
  const tab = (name) => p.click(`#tabs [data-tab="${name}"]`);
  const cases = [
    // [tab, query, rows]
    ['all', '', ['fast', 'sec:Countries · 2', 'DE', 'NL', 'sec:For mobile internet', 'LTE']],
    ['all', '  REALITY ', ['sec:Countries · 1', 'DE']],
    ['all', 'ru', ['sec:For mobile internet', 'LTE']],
    ['all', 'grpc', ['sec:Countries · 1', 'DE', 'sec:For mobile internet', 'LTE']],
    ['all', 'finland #1', ['sec:For mobile internet', 'LTE']],      // the LTE server's label
    ['all', 'amsterdam ws', ['sec:Countries · 1', 'NL']],           // across neighbouring fields
    ['all', 'Netherl', ['sec:Countries · 1', 'NL']],
    ['all', '<b>', ['empty:Nothing matches “<b>”. Try a country name or a protocol such as REALITY.']],
    ['fav', '', ['sec:Favorites', 'NL']],
    ['fav', 'de', ['empty:Nothing matches “de”. Try a country name or a protocol such as REALITY.']],
    ['lte', '', ['sec:For mobile internet', 'LTE', 'note']],
    ['lte', 'amsterdam', ['empty:Nothing matches “amsterdam”. Try a country name or a protocol such as REALITY.']],
  ];
  for (const [name, q, want] of cases) {
    tab(name);
    await search(q);
    assert.deepEqual(rows(p), want, `${name} "${q}"`);
    assert.deepEqual(p.json('ui').tab, name);
    assert.deepEqual([...p.document.querySelectorAll('#tabs [data-tab]')].map((b) => b.getAttribute('aria-selected')),
      ['all', 'fav', 'lte'].map((t) => String(t === name)));
  }
  assert.equal(p.$('#list b'), null, 'the query is text, never markup');

  await search('');
  await p.emit('state', withSub([A, B, D], { settings: { lang: 'en', favorites: [] } }));
  tab('fav');
  assert.deepEqual(rows(p), ['empty:Star countries and they will show up here.']);
  tab('lte');
  assert.deepEqual(rows(p), ['empty:Nothing matches “”. Try a country name or a protocol such as REALITY.']);
  p.close();
});

test('rows: sub-lines, the active group and server, and what a click sends', async () => {
  const servers = [A, B, C, D, E];
  const state = (status, serverId) => withSub(servers, { conn: { ...CONN, status, server_id: serverId } });
  const p = await open(state('off', null));
  const row = (key) => p.$(`#list .loc[data-key="${key}"]`);
  const sub = (key) => row(key).querySelector('small').textContent;
  assert.equal(sub('DE'), '2 servers · REALITY, gRPC');
  assert.equal(sub('NL'), '1 server · WS');
  assert.equal(sub('LTE'), 'For LTE with whitelist filtering');
  assert.equal(row('DE').className, 'loc');
  p.click(row('DE').querySelector('[data-act="exp"]'));
  p.click(row('LTE').querySelector('[data-act="exp"]'));

  await p.emit('state', state('connecting', B.id));
  assert.equal(row('DE').className, 'loc is-active');
  assert.equal(sub('DE'), 'Connecting…');
  await p.emit('state', state('on', B.id));
  assert.equal(row('DE').className, 'loc is-active is-on');
  assert.equal(sub('DE'), 'Connected · Germany #2');
  assert.deepEqual([...row('DE').querySelectorAll('.srv')].map((b) => [b.dataset.id, b.className]),
    [[A.id, 'srv'], [B.id, 'srv cur']]);
  // The LTE server with an exit country carries that country's small flag.
  assert.deepEqual([...row('LTE').querySelectorAll('.srv')].map((b) => [b.querySelector('.sname').textContent,
    b.querySelector('.flag.sm img')?.getAttribute('src') ?? null, b.querySelector('.pchip').textContent]),
  [['Finland #1', 'flags/fi.svg', 'gRPC'], ['LTE bypass', null, 'XHTTP']]);

  const sent = () => p.calls('invoke', 'connect').map((c) => c[2]);
  const cases = [
    // [status, server in use, clicked, sent]
    ['on', B.id, '.loc[data-key="DE"] [data-act="group"]', []],
    ['on', B.id, `[data-id="${B.id}"]`, []],
    ['connecting', B.id, `[data-id="${B.id}"] .sname`, []],
    ['on', B.id, `[data-id="${A.id}"]`, [{ serverId: A.id, group: null }]],
    ['on', B.id, '.loc[data-key="NL"] [data-act="group"] .loc-txt', [{ serverId: null, group: 'NL' }]],
    ['error', B.id, `[data-id="${B.id}"]`, [{ serverId: B.id, group: null }]],
    ['off', B.id, '.loc[data-key="DE"] [data-act="group"]', [{ serverId: null, group: 'DE' }]],
    ['on', C.id, '.loc[data-key="LTE"] [data-act="group"]', []],
    ['on', C.id, '.loc[data-key="DE"] [data-act="group"]', [{ serverId: null, group: 'DE' }]],
  ];
  for (const [status, id, sel, want] of cases) {
    await p.emit('state', state(status, id));
    const before = sent().length;
    p.click(p.$(`#list ${sel}`));
    assert.deepEqual(sent().slice(before), want, `${status} ${sel}`);
  }
  p.click('#list .sec');
  p.close();
});

test('favourites: the star appends or removes the key in order, and shows only what the program stored', async () => {
  let reply = (patch) => withSub([A, C, D], { settings: { lang: 'en', favorites: patch.favorites } });
  const p = await open(withSub([A, C, D], { settings: { lang: 'en', favorites: ['LTE', 'XX'] } }), {
    replies: { set_settings: ({ patch }) => reply(patch) },
  });
  const star = (key) => p.$(`#list .loc[data-key="${key}"] [data-act="fav"]`);
  assert.deepEqual([star('LTE').className, star('LTE').getAttribute('aria-pressed'), star('LTE').getAttribute('aria-label'), star('LTE').title],
    ['ibtn sm fav on', 'true', 'Remove from favorites: LTE bypass', 'Remove from favorites']);
  assert.deepEqual([star('NL').className, star('NL').getAttribute('aria-label'), star('NL').title],
    ['ibtn sm fav', 'Add to favorites: Netherlands', 'Add to favorites']);

  p.click(star('NL'));
  await p.advance(0);
  p.click(star('LTE'));
  await p.advance(0);
  assert.deepEqual(p.calls('invoke', 'set_settings').map((c) => c[2]),
    [{ patch: { favorites: ['LTE', 'XX', 'NL'] } }, { patch: { favorites: ['XX', 'NL'] } }]);
  assert.equal(star('NL').className, 'ibtn sm fav on');
  assert.equal(star('LTE').className, 'ibtn sm fav');

  reply = () => { throw 'invalid type: string "x", expected a sequence'; };
  p.click(star('DE'));
  await p.advance(0);
  assert.equal(star('DE').className, 'ibtn sm fav', 'unchanged');
  assert.deepEqual(p.toast(), { shown: true, err: true, icon: '#i-alert', text: 'invalid type: string "x", expected a sequence' });
  p.close();
});

test('expanded groups stay open across snapshots and tabs; redraws keep the scroll position', async () => {
  const p = await open(withSub([A, B, C, D]));
  const list = (key) => p.$(`#list .loc[data-key="${key}"] .srv-list`);
  const exp = (key) => p.$(`#list .loc[data-key="${key}"] [data-act="exp"]`);
  assert.equal(list('DE').hidden, true);
  assert.deepEqual([exp('DE').getAttribute('aria-expanded'), exp('DE').getAttribute('aria-label'), exp('DE').title],
    ['false', 'Servers: Germany', 'Servers']);
  p.click(exp('DE').querySelector('svg'));
  p.click(exp('LTE'));
  assert.equal(list('DE').hidden, false);
  assert.equal(exp('DE').className, 'ibtn sm exp open');
  await p.emit('state', withSub([A, B, C, D]));
  p.click('#tabs [data-tab="lte"]');
  p.click('#tabs [data-tab="all"]');
  assert.deepEqual(['DE', 'LTE', 'NL'].map((k) => list(k).hidden), [false, false, true]);
  p.click(exp('LTE'));
  assert.equal(list('LTE').hidden, true);
  assert.equal(p.calls('invoke', 'connect').length, 0, 'the star and the chevron connect nothing');

  p.$('#list').scrollTop = 120;
  await p.emit('ping', { id: A.id, ms: 77 });
  await p.advance(16);
  assert.equal(p.$('#list').scrollTop, 120);
  assert.equal(list('DE').querySelector(`[data-id="${A.id}"] .ping`).textContent, '77 ms');
  p.close();
});

test('a redraw changes only what changed, and leaves the list as drawing it whole would', async () => {
  const p = await open(withSub([A, B, C, D], { pings: { [A.id]: 80, [D.id]: 90 }, unstable: [B.id] }));
  const el = (key) => p.$(`#list .loc[data-key="${key}"]`);
  // The list as a redraw from nothing draws it.
  const whole = () => {
    const incremental = p.$('#list').innerHTML;
    p.set('listRows', new Map());
    p.$('#list').innerHTML = '';
    p.call('renderList');
    return [incremental, p.$('#list').innerHTML];
  };
  const before = { de: el('DE'), nl: el('NL'), deCell: el('DE').querySelector('.ping'), lte: el('LTE') };

  await p.emit('ping', { id: D.id, ms: 700 });
  await p.advance(16);
  assert.equal(el('DE'), before.de, 'a row without a change stays');
  assert.equal(el('NL'), before.nl, 'a row whose latency alone changed stays');
  assert.equal(el('NL').querySelector('.ping').className, 'ping q2');
  p.click(el('DE').querySelector('[data-act="exp"]'));
  assert.notEqual(el('DE'), before.de, 'a row that opened is drawn anew');
  await p.emit('ping', { id: B.id, ms: 60 });
  await p.advance(16);
  assert.equal(el('DE').querySelector('.ping').textContent, '60 ms');
  assert.equal(el('DE').querySelector(`[data-id="${B.id}"] .ping`).className, 'ping q1', 'still unstable');
  let [incremental, full] = whole();
  assert.equal(incremental, full);

  // Rows that a search hides come back as they were, or anew when they changed meanwhile.
  const lte = el('LTE');
  p.$('#q').value = 'germ';
  p.$('#q').dispatchEvent(new p.window.Event('input'));
  assert.deepEqual(rows(p), ['sec:Countries · 1', 'DE']);
  await p.emit('ping', { id: C.id, ms: 300 });
  await p.advance(16);
  p.$('#q').value = '';
  p.$('#q').dispatchEvent(new p.window.Event('input'));
  assert.equal(el('LTE'), lte);
  assert.equal(el('LTE').querySelector('.ping').textContent, '300 ms');
  p.click('#tabs [data-tab="fav"]');
  p.click('#tabs [data-tab="all"]');
  [incremental, full] = whole();
  assert.equal(incremental, full);
  p.close();
});

test('the latency button pulses at once, asks for a pass, and follows the snapshot\'s pass afterwards', async () => {
  const p = await open(withSub([A], { pinging: false }), { replies: { ping_servers: () => { throw 'busy'; } } });
  const btn = p.$('#pingBtn');
  p.click(btn);
  assert.ok(btn.classList.contains('pulsing'));
  assert.equal(p.calls('invoke', 'ping_servers').length, 1);
  await p.emit('state', withSub([A], { pinging: true }));
  assert.deepEqual([btn.classList.contains('pulsing'), btn.disabled], [true, true]);
  assert.equal(p.$(`#list .loc[data-key="DE"] .ping`).textContent, '…');
  await p.emit('state', withSub([A], { pinging: false }));
  assert.deepEqual([btn.classList.contains('pulsing'), btn.disabled], [false, false]);
  assert.equal(p.$(`#list .loc[data-key="DE"] .ping`).textContent, '—');
  assert.equal(p.toast().shown, false, 'a failed pass is not reported');
  p.close();
});

test('values from the program enter the list as text', async () => {
  const evil = srv('"><img src=x onerror=1>', '<img src=x> #1', 'DE', '<script>x</script>');
  const p = await open(withSub([evil, srv('u1', 'x', '<b>')], { settings: { lang: 'en', favorites: [] } }));
  p.click('#list .loc[data-key="DE"] [data-act="exp"]');
  assert.equal(p.$('#list img:not(.flag img)'), null);
  assert.equal(p.$('#list script'), null);
  assert.equal(p.$('#list b:not(.cap)'), null);
  assert.equal(p.$('#list .loc[data-key="DE"] .srv').dataset.id, '"><img src=x onerror=1>');
  assert.equal(p.$('#list .loc[data-key="DE"] .pchip').textContent, '<script>x</script>');
  assert.ok(p.$('#list .loc[data-key="<b>"]'));
  p.close();
});

test('flags: a round image per country, an empty circle for no country, the signal badge for LTE', async () => {
  const p = await open(withSub([]));
  const badge = (fn, ...a) => {
    const el = p.document.createElement('div');
    el.innerHTML = p.call(fn, ...a);
    const f = el.firstElementChild;
    return [f.className, f.querySelector('img')?.getAttribute('src') ?? null, f.querySelector('use')?.getAttribute('href') ?? null];
  };
  const cases = [
    [['flag', 'DE'], ['flag', 'flags/de.svg', null]],
    [['flag', 'FI', 'sm'], ['flag sm', 'flags/fi.svg', null]],
    [['flag', 'UN'], ['flag', null, null]],
    [['flag', ''], ['flag', null, null]],
    [['lteFlag', 'lg'], ['flag lte lg', null, '#i-signal']],
    [['serverFlag', C, 'lg'], ['flag lte lg', null, '#i-signal']],
    [['serverFlag', D], ['flag', 'flags/nl.svg', null]],
  ];
  for (const [args, want] of cases) assert.deepEqual(badge(...args), want, JSON.stringify(args));
  p.close();
});
