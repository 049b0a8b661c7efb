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

  // ---- The main screen's regions -------------------------------------------------------
  // Each draws its part of the snapshot; a region without its drawing keeps its markup.

  function renderStatus() {}
  function renderTiles() {}
  function renderList() {}
  function renderMap() {}
  function renderFoot() {}
  function renderDays() {}
  function renderSettings() {}
  function renderUpdate() {}
  function renderAccount() {}
  function fitView() {}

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
      },
      (e) => toast(String(e), true),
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
    if (screen !== ui.screen) {
      ui.screen = screen;
      $('#onb').hidden = screen !== 'login';
      $('#main').hidden = screen !== 'main';
      $('#tbApp').classList.toggle('off', screen !== 'main');
      closeDrawers();
      if (screen === 'main') {
        withMap((m) => m.resize());
        fitView(true);
      }
    }

    if (screen === 'main') {
      renderStatus();
      renderTiles();
      renderList();
      renderMap();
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

  function toast(msg, isErr) {
    const el = $('#toast');
    el.classList.toggle('err', !!isErr);
    el.querySelector('use').setAttribute('href', isErr ? '#i-alert' : '#i-check');
    el.querySelector('span').textContent = msg == null ? '' : String(msg);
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
    const cx = Math.round(W / 2), cy = Math.round(0.42 * H);
    hero.style.setProperty('--ocx', `${cx}px`);
    hero.style.setProperty('--ocy', `${cy}px`);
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

  async function init() {
    withMap((m) => m.init($('#map'), connectGroup));
    if (typeof ResizeObserver !== 'undefined') new ResizeObserver(layoutOrbits).observe($('.hero'));
    bind();
    await host.listen('state', (e) => {
      stateSeq++;
      ST = e.payload;
      render();
    });
    await host.listen('app-visibility', (e) => setAppHidden(!e.payload));
    await host.listen('update_progress', (e) => {
      upd.progress = e.payload;
      renderUpdate();
    });
    try {
      Promise.resolve(host.window.isVisible()).then((visible) => setAppHidden(!visible), () => {});
    } catch (e) { /* a failed query leaves the page visible */ }
    await host.listen('stats', (e) => {
      stats = e.payload;
      if (ST && ST.conn && ST.conn.status === 'on') renderTiles();
    });
    await host.listen('ping', onPing);
    ST = await host.invoke('get_state');
    if (ST && ST.settings && !ST.settings.lang) {
      ST = await host.invoke('set_settings', { patch: { lang: browserLang() } });
    }
    render();
    setInterval(() => {
      if (!appHidden && ST && ST.conn && ST.conn.status === 'on') renderTiles();
    }, 1000);
  }

  // Should get_state or the language patch fail, start-up stops there; the next "state"
  // event still renders.
  init().catch(() => {});
})();
