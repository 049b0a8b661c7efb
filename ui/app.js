// The page's logic: it keeps the latest snapshot of the program, calls the program's commands
// through the host API (`ombrelHost`), listens to its events and redraws the screen from the
// snapshot. One closed scope: the page defines no global of its own and stores nothing.
(() => {
  'use strict';

  const host = window.ombrelHost;

  const SITE = 'https://ombrel.app/';
  const BOT = 'https://t.me/ombrel_bot';
  const SUPPORT = 'https://t.me/ombrel_support_bot';

  // ---- Page state ----------------------------------------------------------------------

  let ST = null;        // the latest snapshot, replaced whole
  let lang = 'ru';
  let stats = null;     // the latest traffic reading {up, down}
  const ui = { tab: 'all', q: '', open: new Set(), screen: null, prevStatus: null, homeKey: undefined };
  let appHidden = false;
  let toastT = null;
  let pingRender = 0;
  // Counts the "state" events rendered, so that a command's reply held back for a while is
  // not applied over a newer snapshot that arrived in the meantime.
  let stateSeq = 0;
  const upd = { phase: 'idle', progress: null };

  const $ = (sel) => document.querySelector(sel);
  const $$ = (sel) => Array.from(document.querySelectorAll(sel));
  const has = (obj, key) => obj != null && Object.prototype.hasOwnProperty.call(obj, key);

  // Text for markup. The single quote stays: the page writes attribute values in double quotes.
  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
  function esc(v) {
    return v == null ? '' : String(v).replace(/[&<>"]/g, (c) => ESC[c]);
  }

  function ico(name) {
    return `<svg class="i"><use href="#i-${esc(name)}"/></svg>`;
  }

  // A link opener that fails shows nothing.
  function openUrl(url) {
    try {
      Promise.resolve(host.openUrl(url)).catch(() => {});
    } catch (e) { /* ignored */ }
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // ---- Texts and formats ---------------------------------------------------------------

  function browserLang() {
    return String(navigator.language || '').toLowerCase().startsWith('ru') ? 'ru' : 'en';
  }

  // Placeholders are filled in one pass: a value is inserted as it is and never read again,
  // so a value that itself holds "{name}" or "$&" stays as written.
  function t(key, vars) {
    const table = has(I18N, lang) ? I18N[lang] : null;
    const text = has(table, key) ? table[key] : has(I18N.ru, key) ? I18N.ru[key] : key;
    if (!vars) return text;
    return text.replace(/\{(\w+)\}/g, (whole, name) => (has(vars, name) ? String(vars[name]) : whole));
  }

  function plural(count, base) {
    const n = Math.abs(Number(count)) || 0;
    let form;
    if (lang === 'ru') {
      const m = n % 100, d = n % 10;
      form = m >= 11 && m <= 19 ? '5' : d === 1 ? '1' : d >= 2 && d <= 4 ? '2' : '5';
    } else {
      form = n === 1 ? '1' : '5';
    }
    return t(`${base}.${form}`);
  }

  function applyI18n() {
    document.documentElement.lang = lang;
    for (const el of $$('[data-i18n]')) el.textContent = t(el.dataset.i18n);
    for (const el of $$('[data-i18n-html]')) el.innerHTML = t(el.dataset.i18nHtml);
    for (const el of $$('[data-i18n-ph]')) el.placeholder = t(el.dataset.i18nPh);
    for (const el of $$('[data-i18n-aria]')) {
      const text = t(el.dataset.i18nAria);
      el.setAttribute('aria-label', text);
      el.title = text;
    }
    for (const el of $$('[data-lang]')) el.setAttribute('aria-pressed', String(el.dataset.lang === lang));
  }

  const countryNames = new Map();
  function cname(code) {
    if (!code || code === 'UN') return lang === 'ru' ? 'Другое' : 'Other';
    const key = `${lang}:${code}`;
    if (!countryNames.has(key)) {
      let name;
      try {
        name = new Intl.DisplayNames([lang], { type: 'region' }).of(code) || code;
      } catch (e) {
        name = String(code);
      }
      countryNames.set(key, name);
    }
    return countryNames.get(key);
  }

  const UNITS = ['unit.b', 'unit.kb', 'unit.mb', 'unit.gb', 'unit.tb'];
  function fmtBytes(value) {
    let v = Number(value);
    if (!Number.isFinite(v)) v = 0;
    let u = 0;
    while (v >= 1024 && u < UNITS.length - 1) {
      v /= 1024;
      u++;
    }
    let num = u === 0 || v >= 100 ? String(Math.round(v)) : v.toFixed(1);
    if (lang === 'ru') num = num.replace('.', ',');
    return `${num} ${t(UNITS[u])}`;
  }

  function fmtSpeed(bytesPerSecond) {
    return fmtBytes(bytesPerSecond) + t('unit.s');
  }

  function fmtTime(ms) {
    const total = Math.max(0, Math.floor(Number(ms) / 1000) || 0);
    const two = (n) => String(n).padStart(2, '0');
    return `${two(Math.floor(total / 3600))}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
  }

  function daysLeft(expire) {
    return Math.floor((expire * 1000 - Date.now()) / 86400000);
  }

  function winName(version) {
    const text = String(version ?? '');
    const parts = text.split('.');
    const build = parts.length > 2 ? Number(parts[2]) : 0;
    const name = build >= 22000 ? 'Windows 11' : 'Windows 10';
    return `${name} (${Number.isFinite(build) && build !== 0 ? build : text})`;
  }

  function ago(time) {
    const d = Math.max(0, Math.floor(Date.now() / 1000) - time);
    if (!(d >= 60)) return t('ago.now');
    if (d < 3600) return t('ago.min', { n: Math.floor(d / 60) });
    return t('ago.h', { n: Math.floor(d / 3600) });
  }

  // ---- Servers -------------------------------------------------------------------------

  function servers() {
    return (ST && ST.sub && ST.sub.servers) || [];
  }

  function findServer(id) {
    return servers().find((s) => s.id === id);
  }

  function serverLabel(s) {
    const m = /#\s*\d+\s*$/.exec(s.name || '');
    const num = m ? m[0].replace(/\s/g, '') : '';
    const base = s.lte ? (s.exit_country ? cname(s.exit_country) : t('lte.name')) : cname(s.country);
    return num ? `${base} ${num}` : base;
  }

  // The server the connection is using or trying, when it is in the list.
  function active() {
    const c = ST && ST.conn;
    if (!c || (c.status !== 'on' && c.status !== 'connecting') || !c.server_id) return undefined;
    return findServer(c.server_id);
  }

  // The server a connect to the fastest server would try: the program's choice when the
  // snapshot names one, else the quickest server outside the LTE group.
  function fastest() {
    if (!ST) return null;
    if (has(ST, 'best')) return (ST.best != null && findServer(ST.best)) || null;
    let best = null;
    for (const s of servers()) {
      const ms = ST.pings ? ST.pings[s.id] : undefined;
      if (!s.lte && typeof ms === 'number' && (!best || ms < best.ms)) best = { s, ms };
    }
    return best ? best.s : null;
  }

  function flag(code, cls = '') {
    const c = String(code ?? '').toLowerCase();
    const img = c && c !== 'un' ? `<img src="flags/${esc(c)}.svg" alt="" draggable="false">` : '';
    return `<span class="flag${cls ? ` ${esc(cls)}` : ''}">${img}</span>`;
  }

  function lteFlag(cls = '') {
    return `<span class="flag lte${cls ? ` ${esc(cls)}` : ''}">${ico('signal')}</span>`;
  }

  function serverFlag(s, cls = '') {
    return s.lte ? lteFlag(cls) : flag(s.country, cls);
  }

  // ---- Server list ---------------------------------------------------------------------
  // Locations: one group per country and one for all LTE servers. The grouping and the
  // group latency also feed the map and the status panel.

  const groupKey = (s) => (s.lte ? 'LTE' : s.country);

  // Groups in the order their keys first appear; LTE servers never join a country's group.
  function groups() {
    const byKey = new Map();
    for (const s of servers()) {
      const key = groupKey(s);
      let g = byKey.get(key);
      if (!g) {
        g = { key, lte: !!s.lte, country: s.lte ? 'RU' : s.country, servers: [] };
        byKey.set(key, g);
      }
      g.servers.push(s);
    }
    return [...byKey.values()];
  }

  function groupName(g) {
    return g.lte ? t('lte.name') : cname(g.country);
  }

  const pingsOf = () => (ST && ST.pings) || {};

  // The smallest answer; null when every server was tested and none answered; nothing while
  // some server is untested and none answered.
  function groupPing(g) {
    const pings = pingsOf();
    let best = null;
    let untested = false;
    for (const s of g.servers) {
      if (!has(pings, s.id)) untested = true;
      else if (typeof pings[s.id] === 'number' && (best === null || pings[s.id] < best)) best = pings[s.id];
    }
    if (best !== null) return best;
    return untested ? undefined : null;
  }

  // The set of unstable ids, rebuilt only when a new snapshot brings a new list.
  let unstableMemo = { list: null, set: new Set() };
  function isUnstable(id) {
    const list = (ST && ST.unstable) || null;
    if (unstableMemo.list !== list) unstableMemo = { list, set: new Set(list || []) };
    return unstableMemo.set.has(id);
  }

  const BARS = '<i class="bars"><i></i><i></i><i></i></i>';

  // The latency cell; an id marks a server whose instability shows.
  function pingHtml(v, id) {
    if (v === undefined) return `<span class="ping na">${ST && ST.pinging ? '…' : '—'}</span>`;
    if (typeof v !== 'number') return `<span class="ping na">${esc(t('ping.fail'))}</span>`;
    const shaky = id != null && isUnstable(id);
    const grade = shaky || v >= 1200 ? 'q1' : v >= 600 ? 'q2' : 'q3';
    const tip = shaky ? ` title="${esc(t('ping.unstable'))}"` : '';
    return `<span class="ping ${grade}"${tip}>${BARS}<span class="cap">${esc(t('ms', { n: v }))}</span></span>`;
  }

  let collator = null;
  function collate(a, b) {
    if (!collator || collator.lang !== lang) {
      collator = { lang, c: new Intl.Collator(lang === 'ru' ? 'ru-RU' : 'en-GB') };
    }
    return collator.c.compare(a, b);
  }

  // What a search runs over: the group's name and country, and each server's name, protocol
  // and label, joined by blanks, so a query may span neighbouring fields.
  function searchText(g) {
    const parts = [groupName(g), g.country];
    for (const s of g.servers) parts.push(s.name, s.protocol, serverLabel(s));
    return parts.join(' ').toLowerCase();
  }

  function locRow(g, favs, act) {
    const name = groupName(g);
    const pings = pingsOf();
    const here = !!act && groupKey(act) === g.key;
    const on = here && ST.conn.status === 'on';
    const open = ui.open.has(g.key);
    const fav = favs.has(g.key);
    let sub;
    if (here) sub = on ? t('loc.connected', { name: serverLabel(act) }) : t('loc.connecting');
    else if (g.lte) sub = t('lte.sub');
    else {
      const n = g.servers.length;
      const protos = [...new Set(g.servers.map((s) => s.protocol))].join(', ');
      sub = t('loc.servers', { n, srv: plural(n, 'srv'), protos });
    }
    const favText = t(fav ? 'fav.remove' : 'fav.add');
    // A closed group's list stays empty: its buttons would be hidden anyway, and with a
    // thousand servers they would cost most of a redraw. Opening it redraws the list.
    let srv = '';
    for (const s of open ? g.servers : []) {
      const cur = !!act && act.id === s.id;
      srv += `<button class="srv${cur ? ' cur' : ''}" type="button" data-act="srv" data-id="${esc(s.id)}">`
        + `${s.lte && s.exit_country ? flag(s.exit_country, 'sm') : ''}<span class="sname">${esc(serverLabel(s))}</span>`
        + `<span class="pchip">${esc(s.protocol)}</span>${pingHtml(pings[s.id], s.id)}</button>`;
    }
    return `<div class="loc${here ? ' is-active' : ''}${on ? ' is-on' : ''}" data-key="${esc(g.key)}"><div class="loc-row">`
      + `<button class="loc-main" type="button" data-act="group">${g.lte ? lteFlag() : flag(g.country)}`
      + `<span class="loc-txt"><b class="cap">${esc(name)}</b><small class="cap">${esc(sub)}</small></span>${pingHtml(groupPing(g))}</button>`
      + `<button class="ibtn sm fav${fav ? ' on' : ''}" type="button" data-act="fav" aria-pressed="${fav}" aria-label="${esc(`${favText}: ${name}`)}" title="${esc(favText)}">${ico('star')}</button>`
      + `<button class="ibtn sm exp${open ? ' open' : ''}" type="button" data-act="exp" aria-expanded="${open}" aria-label="${esc(`${t('servers')}: ${name}`)}" title="${esc(t('servers'))}">${ico('chev')}</button>`
      + `</div><div class="srv-list"${open ? '' : ' hidden'}>${srv}</div></div>`;
  }

  // The list's top-level elements as last drawn, by key, with the markup each was made from;
  // rows of groups that a search or a tab hides stay here too, to come back without parsing.
  let listRows = new Map();

  // A latency cell's markup. Nothing that comes from the program can hold "<" (esc), so the
  // cells are found by their tag alone.
  const CELL = /<span class="ping [^>]*>(?:<i class="bars"><i><\/i><i><\/i><i><\/i><\/i><span class="cap">[^<]*<\/span>|[^<]*)<\/span>/g;

  // When markup changed only in its latency cells: [the element's cell, its new markup] for
  // each changed cell; else null.
  function cellEdits(el, before, after) {
    const a = before.split(CELL), b = after.split(CELL);
    if (a.length !== b.length || a.some((text, i) => text !== b[i])) return null;
    const was = before.match(CELL) || [], now = after.match(CELL) || [];
    const cells = el.querySelectorAll('.ping');
    if (cells.length !== now.length) return null;
    const edits = [];
    now.forEach((html, i) => {
      if (html !== was[i]) edits.push([cells[i], html]);
    });
    return edits;
  }

  // Puts the parts ([key, markup of one element]) into the list in order, so that it holds
  // what swapping in their whole markup would give: an element whose markup is unchanged
  // stays, one whose latency cells alone changed gets new cells, the others are parsed anew,
  // all new markup in one go. A latency pass changes cells a few at a time; rebuilding every
  // row for each would cost a thousand servers' worth of elements per result.
  function patchList(list, parts, keep) {
    const fresh = [];
    const edits = [];
    const kept = parts.map(([key, html]) => {
      const old = listRows.get(key);
      if (old && old.html === html) return old.el;
      const cells = old && cellEdits(old.el, old.html, html);
      if (cells) {
        edits.push(...cells);
        return old.el;
      }
      fresh.push(html);
      return null;
    });
    let made = [];
    if (fresh.length || edits.length) {
      const tpl = document.createElement('template');
      tpl.innerHTML = fresh.join('') + edits.map((e) => e[1]).join('');
      made = Array.from(tpl.content.children);
    }
    if (made.length !== fresh.length + edits.length) {
      // Not one element per piece: the whole markup is swapped in as it is.
      list.innerHTML = parts.map((p) => p[1]).join('');
      listRows = new Map();
      return;
    }
    edits.forEach(([cell], i) => cell.replaceWith(made[fresh.length + i]));
    const next = new Map();
    let i = 0;
    let at = list.firstChild;
    parts.forEach(([key, html], k) => {
      const el = kept[k] || made[i++];
      next.set(key, { html, el });
      if (el === at) at = at.nextSibling;
      else list.insertBefore(el, at);
    });
    while (at) {
      const after = at.nextSibling;
      list.removeChild(at);
      at = after;
    }
    for (const [key, row] of listRows) if (!next.has(key) && keep.has(key)) next.set(key, row);
    listRows = next;
  }

  // Redraws the list from the markup of its rows, keeping the scroll position.
  function renderList() {
    const list = $('#list');
    if (!ST || !list) return;
    const q = ui.q.trim().toLowerCase();
    const favs = new Set((ST.settings && ST.settings.favorites) || []);
    const act = active();
    const countries = [];
    const keep = new Set();
    let lteGroup = null;
    for (const g of groups()) {
      keep.add(`g:${g.key}`);
      if (q && !searchText(g).includes(q)) continue;
      if (ui.tab === 'fav' && !favs.has(g.key)) continue;
      if (g.lte) lteGroup = g;
      else countries.push({ g, name: groupName(g) });
    }
    countries.sort((a, b) => collate(a.name, b.name));

    const parts = [];
    if (ui.tab === 'all' && !q) {
      const f = fastest();
      const sub = f ? t('fast.sub', { name: serverLabel(f) }) : t('fast.sub.unknown');
      parts.push(['fast', `<div class="loc"><div class="loc-row"><button class="loc-main" type="button" data-act="fast">`
        + `<span class="qicon">${ico('bolt')}</span><span class="loc-txt"><b class="cap">${esc(t('fast.title'))}</b>`
        + `<small class="cap">${esc(sub)}</small></span>${f ? pingHtml(pingsOf()[f.id], f.id) : ''}</button></div></div>`]);
    }
    const title = (text) => `<div class="sec">${esc(text)}</div>`;
    const row = (g) => [`g:${g.key}`, locRow(g, favs, act)];
    if (ui.tab === 'lte') {
      if (lteGroup) parts.push(['sec:lte', title(t('sec.lte'))], row(lteGroup), ['note', `<div class="note">${esc(t('lte.note'))}</div>`]);
    } else {
      if (countries.length) {
        parts.push(['sec', title(ui.tab === 'fav' ? t('sec.fav') : t('sec.countries', { n: countries.length }))]);
        for (const c of countries) parts.push(row(c.g));
      }
      if (lteGroup) parts.push(['sec:lte', title(t('sec.lte'))], row(lteGroup));
    }
    if (!parts.length) {
      const text = ui.tab === 'fav' && !q ? t('empty.fav') : t('empty.search', { q });
      parts.push(['empty', `<div class="empty">${esc(text)}</div>`]);
    }
    const top = list.scrollTop;
    patchList(list, parts, keep);
    if (list.scrollTop !== top) list.scrollTop = top;

    const pb = $('#pingBtn');
    pb.classList.toggle('pulsing', !!ST.pinging);
    pb.disabled = !!ST.pinging;
  }

  function onListClick(e) {
    const target = e.target instanceof Element ? e.target : e.target.parentElement;
    const el = target && target.closest('[data-act]');
    if (!el || !ST) return;
    const row = el.closest('[data-key]');
    const key = row ? row.dataset.key : null;
    switch (el.dataset.act) {
      case 'fast':
        doConnect(null, '*');
        break;
      case 'group':
        connectGroup(key);
        break;
      case 'srv': {
        const id = el.dataset.id;
        const c = ST.conn || {};
        if (id === c.server_id && c.status !== 'off' && c.status !== 'error') return;
        doConnect(id, null);
        break;
      }
      case 'fav': {
        const set = new Set((ST.settings && ST.settings.favorites) || []);
        if (set.has(key)) set.delete(key);
        else set.add(key);
        const favorites = [...set];
        // The next press builds on this one even before the client has answered it, so that
        // two stars pressed in quick succession are both kept.
        if (ST.settings) ST.settings.favorites = favorites;
        setSettings({ favorites });
        break;
      }
      case 'exp':
        if (ui.open.has(key)) ui.open.delete(key);
        else ui.open.add(key);
        renderList();
        break;
      default:
    }
  }

  function bindList() {
    $('#list').addEventListener('click', onListClick);
    $('#q').addEventListener('input', (e) => {
      ui.q = e.target.value;
      renderList();
    });
    $('#tabs').addEventListener('click', (e) => {
      const btn = e.target instanceof Element ? e.target.closest('[data-tab]') : null;
      if (!btn) return;
      ui.tab = btn.dataset.tab;
      for (const b of $$('#tabs [data-tab]')) b.setAttribute('aria-selected', String(b === btn));
      renderList();
    });
    $('#pingBtn').addEventListener('click', () => {
      $('#pingBtn').classList.add('pulsing');
      host.invoke('ping_servers').catch(() => {});
    });
  }

  // ---- World map -----------------------------------------------------------------------
  // The page's side of the map: the model from the snapshot, the framing and the chip.

  // A typical data-centre city per country: [longitude, latitude].
  const GEO = {
    DE: [8.68, 50.11], NL: [4.9, 52.37], FI: [24.94, 60.17], SE: [18.07, 59.33],
    EE: [24.75, 59.44], LV: [24.11, 56.95], LT: [25.28, 54.69], PL: [21.01, 52.23],
    FR: [2.35, 48.86], GB: [-0.13, 51.51], IE: [-6.26, 53.35], ES: [-3.7, 40.42],
    PT: [-9.14, 38.72], IT: [9.19, 45.46], CH: [8.54, 47.37], AT: [16.37, 48.21],
    CZ: [14.44, 50.08], SK: [17.11, 48.15], HU: [19.04, 47.5], RO: [26.1, 44.43],
    BG: [23.32, 42.7], GR: [23.73, 37.98], RS: [20.46, 44.79], HR: [15.98, 45.81],
    SI: [14.51, 46.06], DK: [12.57, 55.68], NO: [10.75, 59.91], IS: [-21.94, 64.15],
    BE: [4.35, 50.85], LU: [6.13, 49.61], MD: [28.86, 47.01], UA: [30.52, 50.45],
    BY: [27.56, 53.9], RU: [37.62, 55.75], KZ: [76.95, 43.24], UZ: [69.24, 41.3],
    KG: [74.59, 42.87], GE: [44.79, 41.72], AM: [44.51, 40.18], AZ: [49.87, 40.41],
    TR: [28.98, 41.01], IL: [34.78, 32.09], AE: [55.27, 25.2], IN: [72.88, 19.08],
    SG: [103.82, 1.35], HK: [114.17, 22.32], JP: [139.69, 35.69], KR: [126.98, 37.57],
    TW: [121.56, 25.03], CN: [116.4, 39.9], TH: [100.5, 13.76], VN: [106.63, 10.82],
    MY: [101.69, 3.14], ID: [106.85, -6.21], PH: [120.98, 14.6], AU: [151.21, -33.87],
    NZ: [174.76, -36.85], US: [-74.01, 40.71], CA: [-79.38, 43.65], MX: [-99.13, 19.43],
    BR: [-46.63, -23.55], AR: [-58.38, -34.6], CL: [-70.65, -33.45], ZA: [28.05, -26.2],
    EG: [31.24, 30.04], CY: [33.38, 35.17], MT: [14.51, 35.9], AL: [19.82, 41.33],
    MK: [21.43, 42.0], BA: [18.41, 43.86], ME: [19.26, 42.44], MN: [106.92, 47.92],
  };
  const HOME_FALLBACK = [37.62, 55.75];

  // A home record at 0, 0 is no position: the map uses the fallback.
  function homePoint() {
    const h = ST && ST.home;
    if (h && (Number(h.lat) || Number(h.lon))) {
      return { lon: Number(h.lon), lat: Number(h.lat), label: `${t('map.you')} · ${h.city || cname(h.country_code)}` };
    }
    return { lon: HOME_FALLBACK[0], lat: HOME_FALLBACK[1], label: t('map.you') };
  }

  const msSuffix = (v) => (typeof v === 'number' ? ` · ${t('ms', { n: v })}` : '');

  function activePoint() {
    const s = active();
    if (!s) return null;
    const code = s.lte ? s.exit_country || 'RU' : s.country;
    if (!has(GEO, code)) return null;
    const [lon, lat] = GEO[code];
    const label = (s.lte ? t('lte.name') : cname(s.country)) + msSuffix(pingsOf()[s.id]);
    return { key: groupKey(s), lon, lat, label, status: ST.conn.status };
  }

  function renderMap() {
    if (!ST) return;
    const markers = [];
    for (const g of groups()) {
      if (g.lte || !has(GEO, g.country)) continue;
      const [lon, lat] = GEO[g.country];
      markers.push({ key: g.key, lon, lat, label: cname(g.country) + msSuffix(groupPing(g)) });
    }
    withMap((m) => m.setModel({ home: homePoint(), markers, active: activePoint() }));
    renderChip();
  }

  function renderChip() {
    const chip = $('#mapChip');
    const c = ST.conn || {};
    const s = active();
    const h = ST.home;
    const origin = h ? h.city || cname(h.country_code) : t('map.you');
    const muted = (text) => `<span class="mut">${esc(text)}</span>`;
    let led;
    let html;
    if (!s) {
      led = 'bad';
      html = c.blocked
        ? esc(t('map.blocked')) + muted(` · ${t('map.blocked.hint')}`)
        : esc(t('map.off')) + muted(` · ${t('map.off.hint')}`);
    } else if (c.status === 'connecting') {
      led = 'warn';
      html = esc(`${origin} → ${serverLabel(s)}`) + muted(` · ${t('map.connecting')}`);
    } else {
      led = 'ok';
      html = esc(`${origin} → ${serverLabel(s)}`) + muted(` · ${s.protocol}${msSuffix(pingsOf()[s.id])}`);
    }
    chip.innerHTML = `<span class="led ${led}"></span><span class="chip-t cap">${html}</span>`;
    chip.hidden = false;
  }

  // Frames the route, the active server's surroundings, or home with the nearby servers.
  function fitView(instant) {
    if (!ST || !ST.sub) return;
    const home = homePoint();
    const ap = activePoint();
    let pts;
    if (ap && Math.hypot(ap.lon - home.lon, ap.lat - home.lat) > 3) {
      pts = [[home.lon, home.lat], [ap.lon, ap.lat]];
    } else if (ap) {
      pts = [[ap.lon - 14, ap.lat - 7], [ap.lon + 14, ap.lat + 6]];
    } else {
      const near = groups()
        .filter((g) => !g.lte && has(GEO, g.country) && GEO[g.country][0] > -30 && GEO[g.country][0] < 60)
        .map((g) => GEO[g.country]);
      pts = near.length
        ? [[home.lon, home.lat], ...near]
        : [[home.lon, home.lat], [home.lon - 40, home.lat - 12], [home.lon + 3, home.lat + 7]];
    }
    withMap((m) => m.fit(pts, !!instant));
  }

  function bindMap() {
    $('#zin').addEventListener('click', () => withMap((m) => m.zoom(1.4)));
    $('#zout').addEventListener('click', () => withMap((m) => m.zoom(1 / 1.4)));
    $('#zfit').addEventListener('click', () => fitView());
  }

  // ---- The main screen's regions -------------------------------------------------------

  // Writes only what changed: the status panel is announced politely on change, and a render
  // that repeats the same picture must stay quiet (and keep its images loaded).
  const drawn = new WeakMap();
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }
  function setHtml(el, html) {
    if (drawn.get(el) === html) return;
    drawn.set(el, html);
    el.innerHTML = html;
  }

  // A text whose placeholders take markup: the text's own words are escaped, and the values
  // come as markup that the caller built from escaped parts.
  function tHtml(key, vars) {
    return t(key)
      .split(/(\{\w+\})/)
      .map((part) => {
        const m = /^\{(\w+)\}$/.exec(part);
        return m && has(vars, m[1]) ? vars[m[1]] : esc(part);
      })
      .join('');
  }

  const mono = (text) => `<span class="mono">${esc(text)}</span>`;

  // ---- Status panel --------------------------------------------------------------------

  // The home country comes from an outside address service: only a code of two letters
  // makes a flag address.
  const COUNTRY_CODE = /^[a-z]{2}$/i;

  function lastServer() {
    const id = ST && ST.settings && ST.settings.last_server;
    return id ? findServer(id) : undefined;
  }

  function renderStatus() {
    const c = ST.conn || {};
    const status = c.status;
    const blocked = !!c.blocked;
    const state = blocked ? 'blocked' : status === 'on' || status === 'connecting' ? status : 'off';
    const panel = $('#status');
    if (panel.dataset.state !== state) panel.dataset.state = state;
    const textKey = blocked ? 'st.blocked' : status === 'error' ? 'st.error'
      : status === 'on' || status === 'connecting' ? `st.${status}` : 'st.off';
    setText($('#stText'), t(textKey));

    const s = active();
    let flagHtml, heading, meta;
    if (!s) {
      const home = ST.home;
      const raw = home ? String(home.country_code ?? '') : '';
      const wellFormed = COUNTRY_CODE.test(raw);
      const code = wellFormed ? raw.toUpperCase() : raw;
      flagHtml = home && wellFormed ? flag(code, 'lg') : '';
      heading = home ? cname(code) : t('st.home.unknown');
      if (blocked) meta = esc(t('st.blocked.meta'));
      else if (home && home.ip) meta = tHtml('st.off.meta', { ip: mono(home.ip) });
      else meta = esc(t('st.off.meta.noip'));
    } else {
      flagHtml = serverFlag(s, 'lg');
      heading = s.lte ? t('lte.name') : cname(s.country);
      const proto = esc(s.protocol);
      if (status === 'connecting') {
        meta = tHtml('st.connecting.meta', { server: esc(serverLabel(s)), proto });
      } else if (c.exit && c.exit.ip) {
        meta = tHtml('st.on.meta', { ip: mono(c.exit.ip), proto }) + (c.exit.city ? ` · ${esc(c.exit.city)}` : '');
      } else {
        meta = tHtml('st.on.meta.noip', { proto });
      }
    }
    setHtml($('#stFlag'), flagHtml);
    setText($('#stCountry'), heading);
    setHtml($('#stMeta'), meta);

    // The warning box tells of a block left by the previous run already.
    const err = $('#stErr');
    const showErr = status === 'error' && !(blocked && c.error === 'killswitch_active');
    err.hidden = !showErr;
    setText(err, showErr ? errText(c.error) : '');

    const warn = $('#stWarn');
    const taken = status === 'on' && !!c.proxy_taken;
    warn.hidden = !(blocked || taken);
    warn.classList.toggle('bad', blocked);
    if (blocked || taken) {
      const tun = ST.settings && ST.settings.mode === 'tun';
      // The other program's proxy address is shown as it came, as text.
      const [text, link] = blocked ? [t('warn.blocked'), t('warn.unblock')]
        : tun ? [t('warn.proxy_foreign', { p: c.proxy_taken }), t('warn.proxy_off')]
        : [t('warn.proxy_taken'), t('warn.reclaim')];
      setText($('#stWarnText'), text);
      setText($('#reclaim'), link);
    }

    const cta = $('#cta');
    const stops = status === 'on' || status === 'connecting';
    const look = stops ? 'cta secondary' : 'cta';
    if (cta.className !== look) cta.className = look;
    let label;
    if (status === 'on') label = t('cta.disconnect');
    else if (status === 'connecting') label = t('cta.cancel');
    else if (status === 'error') label = t('cta.retry');
    else {
      const last = lastServer();
      label = last ? t('cta.connect.to', { name: last.lte ? t('lte.name') : cname(last.country) }) : t('cta.connect');
    }
    setText(cta.querySelector('span'), label);
  }

  function renderTiles() {
    if (!ST || !ST.sub) return;
    const c = ST.conn || {};
    const s = active();
    let tiles;
    if (s && c.status === 'on') {
      const since = c.since == null ? NaN : Number(c.since);
      tiles = [
        ['tile.time', fmtTime(Number.isFinite(since) ? Date.now() - since : 0)],
        ['tile.down', `↓ ${fmtSpeed(stats ? stats.down : 0)}`],
        ['tile.up', `↑ ${fmtSpeed(stats ? stats.up : 0)}`],
      ];
    } else if (s && c.status === 'connecting') {
      const ms = ST.pings ? ST.pings[s.id] : undefined;
      tiles = [
        ['tile.server', serverLabel(s)],
        ['tile.proto', s.protocol],
        ['tile.ping', typeof ms === 'number' ? t('ms', { n: ms }) : '—'],
      ];
    } else {
      const next = lastServer() || fastest();
      tiles = [
        ['tile.proto', next ? next.protocol : t('val.auto')],
        ['tile.mode', t(ST.settings && ST.settings.mode === 'tun' ? 'val.tun' : 'val.proxy')],
        ['tile.ru', t('val.direct')],
      ];
    }
    setHtml($('#tiles'), tiles
      .map(([key, value]) => `<div class="tile"><span class="tl">${esc(t(key))}</span><span class="tv">${esc(value)}</span></div>`)
      .join(''));
  }

  function renderFoot() {
    const st = ST.settings || {};
    const tun = st.mode === 'tun';
    const chip = (led, key, button) => button
      ? `<button class="fchip glass" type="button" data-open-settings><span class="led ${led}"></span><span class="cap">${esc(t(key))}</span></button>`
      : `<div class="fchip glass static"><span class="led ${led}"></span><span class="cap">${esc(t(key))}</span></div>`;
    let html = chip('ok', 'foot.ru', false) + chip('ok', tun ? 'foot.tun' : 'foot.proxy', true);
    if (tun && st.kill_switch) html += chip(ST.conn && ST.conn.blocked ? 'bad' : 'ok', 'foot.kill', true);
    setHtml($('#mapFoot'), html);
  }

  function renderDays() {
    const pill = $('#daysPill');
    const exp = ST.sub && ST.sub.info ? ST.sub.info.expire : null;
    pill.hidden = !exp;
    if (!exp) return;
    const d = Math.max(0, daysLeft(exp));
    setText(pill, t('tb.days', { n: d }));
    pill.classList.toggle('warn', d <= 5);
  }

  // The main button acts on the status at the moment of the click.
  function onCta() {
    const status = ST && ST.conn ? ST.conn.status : null;
    if (status === 'on' || status === 'connecting') host.invoke('disconnect').catch(() => {});
    else doConnect(null, null);
  }

  function onReclaim() {
    if (!ST || !ST.conn) return;
    const failed = (e) => toast(errText(e), true);
    if (ST.conn.blocked) host.invoke('disconnect').catch(failed);
    else if (ST.settings && ST.settings.mode === 'tun') host.invoke('reclaim_proxy').then(() => toast(t('toast.proxy_off')), failed);
    else host.invoke('reclaim_proxy').catch(failed);
  }

  // ---- Settings drawer -----------------------------------------------------------------

  const svcUi = { ask: false, busy: false };

  // A failed write is ignored: the caller's toast shows all the same.
  async function writeClipboard(text) {
    try {
      await host.clipboard.writeText(text);
    } catch (e) { /* ignored */ }
  }

  function renderSettings() {
    renderUpdate();
    const st = ST.settings || {};
    for (const opt of $$('#modeOpts [data-mode]')) opt.setAttribute('aria-pressed', String(opt.dataset.mode === st.mode));
    for (const box of $$('[data-set]')) box.checked = st[box.dataset.set] === true;
    const tun = st.mode === 'tun';
    $('#killRow').classList.toggle('disabled', !tun);
    $('#killRow [data-set]').disabled = !tun;
    setText($('#killHint'), t(tun ? 'set.kill.hint' : 'set.kill.hint.off'));
    renderService();
    renderRoutes();
    setText($('#diagPorts'), t('set.ports', { socks: st.socks_port ?? '', http: st.http_port ?? '' }));
    setText($('#verText'), t('set.version', { v: ST.version ?? '' }));
  }

  function serviceNeeded() {
    const svc = ST.service;
    return !svc || !svc.installed || !!svc.outdated;
  }

  function renderService() {
    const box = $('#svcBox');
    const tun = !!ST.settings && ST.settings.mode === 'tun';
    box.hidden = !(serviceNeeded() && (svcUi.ask || tun));
    if (box.hidden) return;
    // Needed while installed means outdated.
    const outdated = !!(ST.service && ST.service.installed);
    setText($('#svcTitle'), t(outdated ? 'svc.update.title' : 'svc.title'));
    setText($('#svcText'), t(outdated ? 'svc.update.text' : 'svc.text'));
    const install = $('#svcInstall');
    setText(install, t(svcUi.busy ? 'svc.installing' : outdated ? 'svc.update' : 'svc.install'));
    install.disabled = svcUi.busy;
    $('#svcLater').hidden = tun || svcUi.busy;
  }

  function onModeClick(e) {
    const opt = e.target instanceof Element ? e.target.closest('#modeOpts [data-mode]') : null;
    if (!opt || !ST) return;
    const mode = opt.dataset.mode;
    if (mode === 'tun' && ST.settings.mode !== 'tun' && serviceNeeded()) {
      svcUi.ask = true;
      renderService();
      return;
    }
    svcUi.ask = false;
    setSettings({ mode });
  }

  async function installService() {
    if (svcUi.busy) return;
    svcUi.busy = true;
    renderService();
    try {
      ST = await host.invoke('install_service');
      svcUi.ask = false;
      if (!ST.settings || ST.settings.mode !== 'tun') await setSettings({ mode: 'tun' });
      // Claimed only when TUN mode is really on: a refused mode change has shown its own error.
      if (ST && ST.settings && ST.settings.mode === 'tun') toast(t('toast.svc_installed'));
    } catch (e) {
      toast(errText(e), true);
    } finally {
      svcUi.busy = false;
      render();
    }
  }

  function progressLabel() {
    const p = upd.progress;
    if (p && p.total) return t('upd.progress', { p: Math.min(100, Math.round((Number(p.got) * 100) / p.total)) });
    return t('upd.installing');
  }

  function renderUpdate() {
    if (!ST) return;
    const u = ST.update;
    const busy = !!ST.updating;
    const pill = $('#updPill');
    pill.hidden = !u;
    if (u) {
      setText(pill.querySelector('span'), busy ? progressLabel() : t('upd.pill', { v: u.version }));
      pill.disabled = busy;
    }
    setText($('#updVer'), t('upd.version', { v: ST.version ?? '' }));
    let status;
    if (u) status = t('upd.available', { v: u.version });
    else if (upd.phase === 'checking') status = t('upd.checking');
    else if (upd.phase === 'failed') status = t('upd.failed');
    else status = t('upd.latest');
    setText($('#updStatus'), status);
    const btn = $('#updBtn');
    setText(btn, u ? (busy ? progressLabel() : t('upd.install')) : t('upd.check'));
    btn.disabled = busy || upd.phase === 'checking';
  }

  async function checkUpdates() {
    upd.phase = 'checking';
    renderUpdate();
    try {
      await host.invoke('check_for_updates');
      upd.phase = 'latest';
    } catch (e) {
      upd.phase = 'failed';
    }
    renderUpdate();
  }

  // The program ends itself once the installer starts; until then its snapshot and the
  // progress events drive the controls.
  function installUpdate() {
    upd.progress = null;
    host.invoke('install_update').catch(() => {
      toast(t('upd.error'), true);
      renderUpdate();
    });
  }

  async function copyLog() {
    let lines;
    try {
      lines = await host.invoke('get_logs');
    } catch (e) {
      return;
    }
    const text = Array.isArray(lines) ? lines.join('\n') : '';
    await writeClipboard(text || '(empty)');
    toast(t('toast.log_copied'));
  }

  // ---- Routes editor -------------------------------------------------------------------

  const ROUTES_MAX = 500;
  // Four numbers from 0 to 255 without leading zeros: the program routes no other form of an
  // address and would drop a subnet written with one.
  const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
  const DOMAIN = /^(?=.{1,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$/;
  // Characters that end a host or make it invalid; a typed name holding one is stored as the
  // bare host the URL parser read from it.
  const NOT_HOST = /[\s\u0000-\u001f\u007f#/:<>?@[\\\]^|]/;

  // One of the text forms of an IPv6 address (hexadecimal groups, at most one "::").
  function isIPv6(text) {
    const halves = text.split('::');
    if (halves.length > 2) return false;
    const groups = (part) => (part === '' ? [] : part.split(':'));
    const all = halves.flatMap(groups);
    if (!all.every((g) => /^[0-9a-f]{1,4}$/.test(g))) return false;
    return halves.length === 2 ? all.length <= 7 : all.length === 8;
  }

  function urlHost(text) {
    try {
      return new URL(`http://${text}`).hostname;
    } catch (e) {
      return null;
    }
  }

  function normSite(line) {
    let s = String(line ?? '').trim().toLowerCase();
    s = s.replace(/^[a-z][a-z0-9+.-]*:\/\//, '').replace(/^\*?\./, '');

    const net = /^([^/\s]+)\/(\d{1,3})$/.exec(s);
    if (net) {
      const [, addr, bits] = net;
      if (IPV4.test(addr) && Number(bits) <= 32) return s;
      if (/^[0-9a-f:]+$/.test(addr) && addr.includes(':') && isIPv6(addr) && Number(bits) <= 128) return s;
      return null;
    }

    s = s.split(/[/?#]/)[0];
    if (/^\[?[0-9a-f:]+\]?$/.test(s) && (s.match(/:/g) || []).length >= 2) {
      const bare = s.replace(/^\[/, '').replace(/\]$/, '');
      return isIPv6(bare) ? bare : null;
    }

    const host = urlHost(s);
    if (host === null) return null;
    // The URL parser also reads shortened, octal and hexadecimal numbers as an address
    // ("10.1" is 10.0.0.1): only an address typed in its usual form is taken, so what is
    // stored is what was typed.
    if (IPV4.test(host)) return s.split('\\')[0].replace(/^.*@/, '').replace(/:\d*$/, '') === host ? host : null;
    const name = host.replace(/^www\./, '');
    if (!DOMAIN.test(name)) return null;
    // The name as typed (a name in another alphabet stays readable) when it is a bare host
    // that reads as the same name.
    const readable = s.replace(/:\d*$/, '').replace(/^www\./, '');
    if (!NOT_HOST.test(readable)) {
      const again = urlHost(readable);
      if (again !== null && again.replace(/^www\./, '') === name) return readable;
    }
    return name;
  }

  function parseSites(text) {
    const ok = [], bad = [];
    const seen = new Set();
    for (const piece of String(text ?? '').split(/[\n,;\s]+/)) {
      if (!piece) continue;
      const site = normSite(piece);
      if (site === null) bad.push(piece.trim());
      else if (!seen.has(site)) {
        seen.add(site);
        ok.push(site);
      }
    }
    return { ok, bad };
  }

  function renderRoutes() {
    const st = ST.settings || {};
    const p = (st.route_proxy || []).length, d = (st.route_direct || []).length;
    setText($('#routesSum'), p || d ? t('set.routes.sum', { p, d }) : t('set.routes.none'));
  }

  function openRoutes(open) {
    $('#routesBox').hidden = !open;
    $('#routesEdit').hidden = open;
    $('#routesErr').textContent = '';
    if (open) {
      const st = (ST && ST.settings) || {};
      $('#routesProxy').value = (st.route_proxy || []).join('\n');
      $('#routesDirect').value = (st.route_direct || []).join('\n');
      $('#routesProxy').focus();
    }
  }

  async function saveRoutes() {
    const p = parseSites($('#routesProxy').value);
    const d = parseSites($('#routesDirect').value);
    const messages = [];
    const bad = [...p.bad, ...d.bad];
    if (bad.length) messages.push(t('set.routes.bad', { list: bad.join(', ') }));
    const direct = new Set(d.ok);
    const both = p.ok.filter((site) => direct.has(site));
    if (both.length) messages.push(t('set.routes.both', { list: both.join(', ') }));
    if (p.ok.length > ROUTES_MAX || d.ok.length > ROUTES_MAX) messages.push(t('set.routes.many', { n: ROUTES_MAX }));
    $('#routesErr').textContent = messages.join('\n');
    if (messages.length) return;
    let snap;
    try {
      snap = await host.invoke('set_settings', { patch: { route_proxy: p.ok, route_direct: d.ok } });
    } catch (e) {
      toast(errText(e), true);
      return;
    }
    ST = snap;
    openRoutes(false);
    render();
    toast(t('toast.routes_saved'));
  }

  // ---- Account drawer ------------------------------------------------------------------

  let logoutT = null;

  function renderAccount() {
    if (!ST || !ST.sub) return;
    clearTimeout(logoutT);
    const sub = ST.sub;
    const info = sub.info || {};
    const dev = ST.device || {};
    const exp = info.expire;
    const days = exp ? daysLeft(exp) : 0;
    // Less than one whole day left counts as ended already.
    const expired = !!exp && days <= 0;

    let card = '<div class="subtop"><svg class="logo" aria-hidden="true"><use href="#logo"/></svg>'
      + `<span class="cap">${esc(info.title || 'Ombrel VPN')}</span>`
      + `<span class="pill-ok${expired ? ' bad' : ''}">${esc(t(expired ? 'acc.expired' : 'acc.active'))}</span></div>`;
    if (exp) {
      const n = Math.max(0, days);
      const date = new Date(exp * 1000).toLocaleDateString(lang === 'ru' ? 'ru-RU' : 'en-GB', { day: 'numeric', month: 'long', year: 'numeric' });
      card += `<div class="bigdays"><b>${n}</b><span>${esc(t('acc.days', { srv: plural(n, 'day') }))}</span></div>`
        + `<div class="submeta">${esc(t('acc.until', { date }))}</div>`;
    } else {
      card += `<div class="submeta">${esc(t('acc.nolimit'))}</div>`;
    }

    const used = (Number(info.upload) || 0) + (Number(info.download) || 0);
    const total = Number(info.total) || 0;
    const every = info.update_interval_h === 1 ? t('upd.h') : t('upd.nh', { n: info.update_interval_h });
    const box = (caption, value, line) =>
      `<div><span class="k">${esc(caption)}</span><b class="v">${esc(value)}</b><span class="s">${esc(line)}</span></div>`;
    const figures = box(t('acc.traffic'), fmtBytes(used), total ? t('acc.of', { total: fmtBytes(total) }) : t('acc.unlimited'))
      + box(t('acc.update'), ago(info.updated_at), every);

    const iconBtn = (id, icon, key) =>
      `<button id="${id}" class="ibtn sm" type="button" aria-label="${esc(t(key))}" title="${esc(t(key))}">${ico(icon)}</button>`;
    const body = $('#accBody');
    body.innerHTML = `<div class="subcard">${card}</div>`
      + `<div class="kv">${figures}</div>`
      + `<div class="grp"><h4>${esc(t('acc.link'))}</h4><div class="field-ro"><span class="mono">${esc(sub.url_masked)}</span>`
      + `${iconBtn('copyLink', 'copy', 'acc.copy')}${iconBtn('refreshSub', 'refresh', 'acc.refresh')}</div></div>`
      + `<div class="grp"><h4>${esc(t('acc.device'))}</h4>`
      + `<div class="devrow"><span class="devicon">${ico('desktop')}</span><div class="t">`
      + `<b>${esc(dev.name)} · ${esc(winName(dev.os))}</b><small>${esc(t('acc.device.hint'))}</small><small>ID ${esc(dev.hwid)}</small></div></div>`
      + `<div class="btns"><button class="btn" type="button" data-open-site>${ico('ext')}<span>${esc(t('acc.cabinet'))}</span></button>`
      + `<button class="btn" type="button" data-open-support>${ico('tg')}<span>${esc(t('acc.support'))}</span></button></div>`
      + `<button id="logout" class="btn danger" type="button">${ico('logout')}<span>${esc(t('acc.logout'))}</span></button></div>`;

    body.querySelector('#copyLink').addEventListener('click', copyLink);
    const refresh = body.querySelector('#refreshSub');
    refresh.addEventListener('click', () => refreshSub(refresh));
    const logout = body.querySelector('#logout');
    logout.addEventListener('click', () => onLogout(logout));
  }

  async function copyLink() {
    let link;
    try {
      link = await host.invoke('get_sub_url');
    } catch (e) {
      return;
    }
    if (!link) return;
    await writeClipboard(String(link));
    toast(t('toast.copied'));
  }

  async function refreshSub(btn) {
    btn.classList.add('spinning');
    btn.disabled = true;
    try {
      // The refresh publishes before it answers, so any "state" event that came while it
      // ran is at least as new as the reply.
      const seenAtCall = stateSeq;
      const snap = await host.invoke('refresh_subscription');
      if (stateSeq === seenAtCall) ST = snap;
      render();
      toast(t('toast.sub_updated'));
    } catch (e) {
      toast(errText(e), true);
    } finally {
      btn.classList.remove('spinning');
      btn.disabled = false;
    }
  }

  // Removal takes two clicks within 3 s; the armed state belongs to the button of one build.
  function onLogout(btn) {
    const label = btn.querySelector('span');
    if (!btn.classList.contains('armed')) {
      btn.classList.add('armed');
      label.textContent = t('acc.logout.confirm');
      logoutT = setTimeout(() => {
        btn.classList.remove('armed');
        label.textContent = t('acc.logout');
      }, 3000);
      return;
    }
    clearTimeout(logoutT);
    host.invoke('remove_subscription').then((snap) => {
      ST = snap;
      render();
    }, () => {});
  }

  // The map widget comes from map.js; without it the map area stays empty.
  function withMap(fn) {
    if (typeof OmbrelMap !== 'undefined') fn(OmbrelMap);
  }

  // ---- Drawers -------------------------------------------------------------------------

  function openDrawer(id) {
    if (id === 'dAccount') renderAccount();
    for (const d of $$('.drawer')) d.classList.toggle('open', d.id === id);
    $('#scrim').classList.add('show');
    setTimeout(() => {
      const close = document.getElementById(id)?.querySelector('[data-close]');
      if (close) close.focus({ preventScroll: true });
    }, 50);
  }

  function closeDrawers() {
    for (const d of $$('.drawer')) d.classList.remove('open');
    $('#scrim').classList.remove('show');
    $('#win').scrollLeft = 0;
    $('#main').scrollLeft = 0;
  }

  // ---- Backend calls -------------------------------------------------------------------

  function setSettings(patch) {
    return host.invoke('set_settings', { patch }).then(
      (snap) => {
        ST = snap;
        render();
        return true;
      },
      (e) => {
        toast(errText(e), true);
        return false;
      },
    );
  }

  // The outcome of a connect reaches the page through the "state" event.
  function doConnect(serverId, group) {
    host.invoke('connect', { serverId, group }).catch(() => {});
  }

  function connectGroup(key) {
    const s = active();
    if (s && (s.lte ? 'LTE' : s.country) === key) return;
    doConnect(null, key);
  }

  // ---- Render --------------------------------------------------------------------------

  function render() {
    if (!ST) return;

    const wanted = (ST.settings && ST.settings.lang) || browserLang();
    if (wanted !== lang || !render.i18nDone) {
      lang = wanted;
      applyI18n();
      render.i18nDone = true;
    }

    const screen = ST.sub ? 'main' : 'login';
    const switched = screen !== ui.screen;
    if (switched) {
      ui.screen = screen;
      $('#onb').hidden = screen !== 'login';
      $('#main').hidden = screen !== 'main';
      $('#tbApp').classList.toggle('off', screen !== 'main');
      closeDrawers();
      if (screen === 'main') withMap((m) => m.resize());
    }

    if (screen === 'main') {
      renderStatus();
      renderTiles();
      renderList();
      renderMap();
      // Framed once the chip shows this snapshot: the framing keeps clear of it.
      if (switched) fitView(true);
      renderFoot();
      renderDays();
      renderSettings();
      if ($('#dAccount').classList.contains('open')) renderAccount();

      const home = ST.home;
      const homeKey = home ? `${home.lat},${home.lon}` : '';
      if (homeKey !== ui.homeKey) {
        ui.homeKey = homeKey;
        if (!active()) fitView();
      }
    }

    const cs = ST.conn && ST.conn.status;
    const prev = ui.prevStatus;
    if (prev !== null && cs !== prev) {
      if (cs === 'on') {
        const s = findServer(ST.conn.server_id);
        if (s) toast(t('toast.connected', { name: serverLabel(s) }));
        fitView();
      } else if (cs === 'error') {
        toast(errText(ST.conn.error), true);
        stats = null;
      } else {
        if (cs === 'off' && prev === 'on') toast(t('toast.disconnected'));
        fitView();
        stats = null;
      }
    }
    ui.prevStatus = cs;
  }

  const TITLE_BAR_PX = 40;
  const TOAST_ROOM_PX = 48;    // the height a toast needs, with a margin
  const TOAST_MIN_WIDTH_PX = 200;

  // Where the toast hides no control and no text: on the main screen over the map, left of
  // an open drawer and above the map's footer; on onboarding over the picture, above its
  // text. Null when that place is not in view (the narrow layouts scroll), or too small:
  // the toast then keeps to the bottom of the window.
  function toastPlace() {
    let area = null;
    if (!$('#main').hidden) {
      const map = $('#mapwrap').getBoundingClientRect();
      const foot = $('#mapFoot').getBoundingClientRect();
      const drawer = $('.drawer.open');
      // Where the drawer rests, also while it still slides in.
      const right = drawer ? Math.min(map.right, $('#main').getBoundingClientRect().right - drawer.offsetWidth) : map.right;
      area = { left: map.left, right, top: map.top, bottom: foot.height ? foot.top - 12 : map.bottom - 16 };
    } else if (!$('#onb').hidden) {
      const hero = $('.hero').getBoundingClientRect();
      area = { left: hero.left, right: hero.right, top: hero.top, bottom: $('.hero-txt').getBoundingClientRect().top - 12 };
    }
    if (!area || area.right - area.left < TOAST_MIN_WIDTH_PX || area.bottom > window.innerHeight
      || area.bottom - Math.max(area.top, TITLE_BAR_PX) < TOAST_ROOM_PX) return null;
    return { x: (area.left + area.right) / 2, bottom: window.innerHeight - area.bottom, width: area.right - area.left - 32 };
  }

  function toast(msg, isErr) {
    const el = $('#toast');
    el.classList.toggle('err', !!isErr);
    el.querySelector('use').setAttribute('href', isErr ? '#i-alert' : '#i-check');
    el.querySelector('span').textContent = msg == null ? '' : String(msg);
    const place = toastPlace();
    el.style.left = place ? `${place.x}px` : '';
    el.style.bottom = place ? `${place.bottom}px` : '';
    el.style.maxWidth = place ? `${place.width}px` : '';
    el.classList.add('show');
    clearTimeout(toastT);
    toastT = setTimeout(() => el.classList.remove('show'), 3200);
  }

  function setAppHidden(h) {
    appHidden = h;
    withMap((m) => m.setPaused(h));
    if (!h && !$('#onb').hidden && !orbitRaf && !reduceMotion) orbitRaf = requestAnimationFrame(spinOrbits);
  }

  // ---- Onboarding ----------------------------------------------------------------------

  const STEPS = ['fetch', 'servers', 'ping'];
  const ORBITS = [
    { r: 84.5, sats: [] },
    { r: 139.5, sats: [35] },
    { r: 194.5, sats: [205, 320] },
    { r: 254.5, sats: [115] },
    { r: 319.5, sats: [250, 20] },
  ];
  // Half the onboarding logo's height with its white outline and a margin: the room it keeps
  // clear above and below its centre; and how far it may shrink to keep it.
  const LOGO_CLEAR = 60 + 16;
  const LOGO_MIN_SCALE = 0.5;
  const reduceMotion = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  let busy = false;
  let orbitGeo = null;
  let orbitRaf = 0;

  function setErr(msg) {
    $('#subErr').textContent = msg || '';
    $('#subInput').classList.toggle('bad', !!msg);
  }

  function markStep(name) {
    const at = STEPS.indexOf(name);
    for (const item of $$('#steps [data-step]')) {
      const k = STEPS.indexOf(item.dataset.step);
      const done = at >= 0 && k < at;
      item.classList.toggle('done', done);
      item.classList.toggle('doing', k === at);
      item.querySelector('.mk').innerHTML = done ? ico('check') : '';
    }
  }

  function extractUrl(text) {
    const m = /https:\/\/[^\s"'<>]+/i.exec(String(text ?? ''));
    return m ? m[0].replace(/[),.;]+$/, '') : '';
  }

  // The form of a subscription link: https, a host with a dot, and a path. The browser's URL
  // parser must accept it as well, so a link the program cannot read never leaves the page.
  function linkLooksValid(link) {
    if (!/^https:\/\/[^\s/]+\.[^\s/]+\/\S+/i.test(link)) return false;
    try {
      return new URL(link).protocol === 'https:';
    } catch (e) {
      return false;
    }
  }

  function maskLink(link) {
    return link.replace(/(\/[^/]{4})[^/]+([^/]{4})$/u, '$1••••••$2');
  }

  function showForm() {
    $('#formView').hidden = false;
    $('#checkView').hidden = true;
  }

  async function submitSub(given) {
    if (busy) return;
    const link = String(given ?? $('#subInput').value).trim();
    if (!link) {
      setErr(t('err.empty_input'));
      return;
    }
    if (!linkLooksValid(link)) {
      setErr(t('err.invalid_url'));
      return;
    }
    busy = true;
    setErr('');
    $('#limitAlert').hidden = true;
    $('#formView').hidden = true;
    $('#checkView').hidden = false;
    $('#checkUrl').textContent = maskLink(link);
    markStep('fetch');
    let unlisten = null;
    try {
      unlisten = await host.listen('sub_step', (e) => markStep(e.payload));
      const snap = await host.invoke('add_subscription', { url: link });
      const seenAtReply = stateSeq;
      markStep('ping');
      await sleep(700);
      if (stateSeq === seenAtReply) ST = snap;
      $('#subInput').value = '';
      render();
      const n = (snap && snap.sub && snap.sub.servers && snap.sub.servers.length) || 0;
      toast(t('toast.sub_added', { n, srv: plural(n, 'srv') }));
    } catch (e) {
      showForm();
      if (String(e) === 'device_limit') $('#limitAlert').hidden = false;
      else setErr(errText(e));
    } finally {
      if (unlisten) {
        try {
          unlisten();
        } catch (e) { /* the listener is gone with its connection */ }
      }
      busy = false;
      showForm();
    }
  }

  async function pasteFromClipboard() {
    let text = '';
    try {
      text = await host.clipboard.readText();
    } catch (e) {
      text = '';
    }
    const link = extractUrl(text);
    if (!link) {
      setErr(t('err.clipboard_empty'));
      return;
    }
    $('#subInput').value = link;
    submitSub(link);
  }

  function layoutOrbits() {
    const hero = $('.hero');
    const W = hero.clientWidth, H = hero.clientHeight;
    if (!W || !H) return;
    const cx = Math.round(W / 2);
    let cy = Math.round(0.42 * H);
    // In a short picture (the narrow layout) the logo would run into the hero text below
    // it: it moves into the middle of the room above the text, shrinking where that room is
    // smaller than the logo with its margins.
    const room = $('.hero-txt').offsetTop;
    let scale = 1;
    if (room > 0 && cy + LOGO_CLEAR > room) {
      scale = Math.max(LOGO_MIN_SCALE, Math.min(1, room / (2 * LOGO_CLEAR)));
      cy = Math.round(room / 2);
    }
    hero.style.setProperty('--ocx', `${cx}px`);
    hero.style.setProperty('--ocy', `${cy}px`);
    hero.style.setProperty('--oscale', String(scale));
    const svg = $('#orbits');
    svg.setAttribute('width', W);
    svg.setAttribute('height', H);
    svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
    let out = '';
    for (const o of ORBITS) {
      out += `<circle cx="${cx}" cy="${cy}" r="${o.r}" fill="none" stroke="rgba(255,255,255,.065)" stroke-width="1"/>`;
    }
    for (const o of ORBITS) {
      out += '<g>';
      for (const a of o.sats) {
        out += `<circle cx="${cx}" cy="${cy - o.r}" r="6.5" fill="#06070b" stroke="rgba(255,255,255,.2)" stroke-width="1" transform="rotate(${a} ${cx} ${cy})"/>`;
      }
      out += '</g>';
    }
    svg.innerHTML = out;
    orbitGeo = { cx, cy, groups: Array.from(svg.querySelectorAll('g')) };
    if (!orbitRaf && !reduceMotion) orbitRaf = requestAnimationFrame(spinOrbits);
  }

  // The angle follows the clock, not a count of frames: after a pause the satellites stand
  // where the time puts them.
  function spinOrbits(time) {
    orbitRaf = 0;
    if ($('#onb').hidden || !orbitGeo || appHidden) return;
    const { cx, cy, groups } = orbitGeo;
    groups.forEach((g, i) => {
      const s = i % 2 ? -1 : 1, period = i % 2 ? 140 : 110;
      const angle = (((s * 360 * time) / 1000 / period) % 360 + 360) % 360;
      g.setAttribute('transform', `rotate(${angle.toFixed(3)} ${cx} ${cy})`);
    });
    orbitRaf = setTimeout(() => {
      orbitRaf = requestAnimationFrame(spinOrbits);
    }, 33);
  }

  // The page's texts for the program's error codes; a code without a text of its own is shown
  // as it came.
  function errText(err) {
    const code = err == null ? '' : String(err);
    if (!code) return '';
    if (code === 'device_limit') return t('err.device_limit');
    if (code === 'invalid_url') return t('err.invalid_url');
    if (code.startsWith('network')) return t('err.network');
    if (code === 'http:404') return t('err.http404');
    if (code.startsWith('http:')) return t('err.http', { code: code.slice(5) });
    if (code === 'empty') return t('err.empty');
    if (code.startsWith('parse')) return t('err.parse');
    if (code === 'no_server') return t('err.no_server');
    if (code === 'no_subscription') return t('err.no_subscription');
    if (code === 'server_unreachable') return t('err.server_unreachable');
    if (code === 'core_crashed') return t('err.core_crashed');
    if (code.startsWith('core')) return t('err.core');
    if (code.startsWith('proxy')) return t('err.proxy');
    const rest = code.startsWith('tun:') ? code.slice(4) : code;
    if (rest === 'service_missing') return t('err.service_missing');
    if (rest === 'service_install_cancelled') return t('err.service_cancelled');
    if (rest.startsWith('service_install')) return t('err.service_install');
    if (rest.startsWith('service')) return t('err.service_busy');
    if (rest === 'killswitch_active') return t('err.killswitch_active');
    if (code.startsWith('tun:')) return t('err.tun');
    return code;
  }

  // ---- Bindings ------------------------------------------------------------------------

  function onDocumentClick(e) {
    const target = e.target instanceof Element ? e.target : e.target.parentElement;
    if (!target) return;
    let m;
    if (target.closest('[data-open-site]')) {
      e.preventDefault();
      openUrl(SITE);
    } else if (target.closest('[data-open-bot]')) {
      e.preventDefault();
      openUrl(BOT);
    } else if (target.closest('[data-open-support]')) {
      e.preventDefault();
      const own = ST && ST.sub && ST.sub.info && ST.sub.info.support_url;
      openUrl(own || SUPPORT);
    } else if (target.closest('[data-open-settings]')) {
      openDrawer('dSettings');
    } else if ((m = target.closest('[data-lang]'))) {
      setSettings({ lang: m.dataset.lang });
    }
  }

  function windowCall(fn) {
    try {
      Promise.resolve(fn(host.window)).catch(() => {});
    } catch (e) { /* ignored */ }
  }

  function bind() {
    $('#wMin').addEventListener('click', () => windowCall((w) => w.minimize()));
    $('#wMax').addEventListener('click', () => windowCall((w) => w.toggleMaximize()));
    $('#wClose').addEventListener('click', () => host.invoke('window_close').catch(() => {}));
    $('#openSettings').addEventListener('click', () => openDrawer('dSettings'));
    $('#openAccount').addEventListener('click', () => openDrawer('dAccount'));
    $('#daysPill').addEventListener('click', () => openDrawer('dAccount'));
    $('#scrim').addEventListener('click', closeDrawers);
    for (const el of $$('[data-close]')) el.addEventListener('click', closeDrawers);
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') closeDrawers();
    });
    document.addEventListener('contextmenu', (e) => {
      if (!(e.target instanceof Element && e.target.closest('input'))) e.preventDefault();
    });
    document.addEventListener('click', onDocumentClick);

    $('#subForm').addEventListener('submit', (e) => {
      e.preventDefault();
      submitSub();
    });
    $('#subInput').addEventListener('input', () => setErr(''));
    $('#subInput').addEventListener('paste', () => {
      setTimeout(() => {
        const link = extractUrl($('#subInput').value);
        if (!link) return;
        $('#subInput').value = link;
        submitSub(link);
      }, 0);
    });
    $('#pasteBtn').addEventListener('click', pasteFromClipboard);
    $('#retry').addEventListener('click', () => submitSub());

    $('#cta').addEventListener('click', onCta);
    $('#reclaim').addEventListener('click', onReclaim);
    $('#svcInstall').addEventListener('click', installService);
    $('#svcLater').addEventListener('click', () => {
      svcUi.ask = false;
      renderService();
    });
    $('#updPill').addEventListener('click', installUpdate);
    $('#updBtn').addEventListener('click', () => (ST && ST.update ? installUpdate() : checkUpdates()));
    $('#modeOpts').addEventListener('click', onModeClick);
    // A refused change leaves the setting as it was, and so does its switch: the kill switch
    // must never look armed when it is not.
    for (const box of $$('[data-set]')) {
      box.addEventListener('change', () =>
        setSettings({ [box.dataset.set]: box.checked }).then((ok) => ok || renderSettings()),
      );
    }
    $('#routesEdit').addEventListener('click', () => openRoutes(true));
    $('#routesCancel').addEventListener('click', () => openRoutes(false));
    $('#routesSave').addEventListener('click', saveRoutes);
    $('#copyLog').addEventListener('click', copyLog);
    bindList();
    bindMap();
  }

  // ---- Start-up ------------------------------------------------------------------------

  function onPing(e) {
    if (!ST) return;
    const p = e.payload || {};
    if (!ST.pings) ST.pings = {};
    ST.pings[p.id] = p.ms;
    if (pingRender) return;
    pingRender = requestAnimationFrame(() => {
      pingRender = 0;
      if (ST && ST.sub) {
        renderList();
        renderMap();
      }
    });
  }

  // A listener is registered once for the page's life: the host keeps it, also across a
  // dropped connection, so a start-up that is tried again does not register it twice.
  const listening = new Set();
  function listenOnce(event, handler) {
    if (listening.has(event)) return Promise.resolve();
    listening.add(event);
    return host.listen(event, handler);
  }

  // The snapshot asked for and rendered: at start, and whenever the connection to the
  // program comes back, since the events of the time it was down are lost.
  async function refresh() {
    ST = await host.invoke('get_state');
    if (ST && ST.settings && !ST.settings.lang) {
      ST = await host.invoke('set_settings', { patch: { lang: browserLang() } });
    }
    render();
  }

  // Listeners first, so that no change between the snapshot and them is missed.
  async function startUp() {
    await listenOnce('state', (e) => {
      stateSeq++;
      ST = e.payload;
      render();
    });
    await listenOnce('app-visibility', (e) => setAppHidden(!e.payload));
    await listenOnce('update_progress', (e) => {
      upd.progress = e.payload;
      renderUpdate();
    });
    try {
      Promise.resolve(host.window.isVisible()).then((visible) => setAppHidden(!visible), () => {});
    } catch (e) { /* a failed query leaves the page visible */ }
    await listenOnce('stats', (e) => {
      stats = e.payload;
      if (ST && ST.conn && ST.conn.status === 'on') renderTiles();
    });
    await listenOnce('ping', onPing);
    await refresh();
  }

  const START_RETRY_MS = [500, 1000, 2000, 5000];
  const start = { done: false, running: false, failures: 0, timer: null };

  // A start-up whose calls failed (the connection dropped under them) is tried again, at
  // once when the connection is back, else after a pause; a "state" event renders meanwhile.
  async function tryStartUp() {
    clearTimeout(start.timer);
    start.timer = null;
    if (start.done || start.running) return;
    start.running = true;
    try {
      await startUp();
      start.done = true;
      setInterval(() => {
        if (!appHidden && ST && ST.conn && ST.conn.status === 'on') renderTiles();
      }, 1000);
    } catch (e) {
      const pause = START_RETRY_MS[Math.min(start.failures++, START_RETRY_MS.length - 1)];
      start.timer = setTimeout(tryStartUp, pause);
    } finally {
      start.running = false;
    }
  }

  function onConnected() {
    if (start.done) refresh().catch(() => { /* the next connection asks again */ });
    else tryStartUp();
  }

  async function init() {
    withMap((m) => {
      m.init($('#map'), connectGroup);
      m.setOverlays([$('#mapChip'), $('.map-ctrl'), $('#mapFoot')]);
    });
    if (typeof ResizeObserver !== 'undefined') {
      // The hero text moves with the language as well as with the window.
      const orbits = new ResizeObserver(() => layoutOrbits());
      orbits.observe($('.hero'));
      orbits.observe($('.hero-txt'));
    }
    bind();
    window.addEventListener('ombrel-connected', onConnected);
    await tryStartUp();
  }

  init().catch(() => {});
})();
