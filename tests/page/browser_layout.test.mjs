// The page at the window's sizes (1120 by 720, the shorter 1120 by 600 and the smallest, 420
// by 600), in both languages, in headless Chromium against the real client: onboarding with
// the device-limit alert, the title bar with an update offered, a drawer open over a
// scrolled page, the toasts, and the map's labels and chip. Screenshots of each land in
// build/screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { addSubscription, launchBrowser, openClientPage, recordMap, shoot, snapshotOf, startWorld, switchLanguage, text,
  until } from './browser_world.mjs';

const SIZES = [[1120, 720], [1120, 600], [420, 600]];
const LANGS = ['en', 'ru'];

let world;
let browser;
let client;
let page;

before(async () => {
  world = await startWorld();
  browser = await launchBrowser();
  client = await world.startClient({ settings: { lang: 'en' } });
  page = await openClientPage(browser, client, { init: [recordMap, recordToastRests] });
});

after(async () => {
  await browser?.close();
  await world?.stop();
});

// The main screen at the first size, whatever an earlier test left.
async function mainScreen() {
  await page.keyboard.press('Escape');
  await resize(SIZES[0]);
  if (!(await page.locator('#main').isVisible())) await addSubscription(page, world);
}

async function resize([width, height]) {
  await page.setViewportSize({ width, height });
  await page.evaluate(() => window.scrollTo(0, 0));
  // The page lays itself out at the new size in its next frame: the resize observers (orbits,
  // map) run after that frame's layout, so the start of the frame after it comes after them.
  // A busy machine can let any fixed time pass without a frame.
  await page.waitForFunction(([w, h]) => innerWidth === w && innerHeight === h, [width, height]);
  await page.evaluate(async () => {
    await document.fonts.ready;
    for (let i = 0; i < 2; i++) await new Promise((done) => requestAnimationFrame(done));
  });
}

// The elements given by `selector` that cannot be brought fully into view (below the title
// bar, unless they are in it) and hit there, by scrolling the page or their own column, as
// "what: why".
const unreachable = (selector) => page.evaluate((sel) => {
  const bar = document.querySelector('.tb').getBoundingClientRect().bottom;
  const out = [];
  for (const el of document.querySelectorAll(sel)) {
    if (!el.checkVisibility()) continue;
    el.scrollIntoView({ block: 'nearest' });
    const r = el.getBoundingClientRect();
    const name = el.id || el.dataset.i18n || el.textContent.trim().slice(0, 24) || el.className;
    if (r.top < (el.closest('.tb') ? 0 : bar) - 0.5 || r.bottom > innerHeight + 0.5 || r.left < -0.5 || r.right > innerWidth + 0.5) {
      out.push(`${name}: at ${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)}`);
      continue;
    }
    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    if (!hit || !el.contains(hit)) out.push(`${name}: covered by ${hit ? hit.id || hit.className || hit.tagName : 'nothing'}`);
  }
  window.scrollTo(0, 0);
  for (const s of document.querySelectorAll('.onb-form, .db')) s.scrollTop = 0;
  return out;
}, selector);

const overlaps = (a, b) => a.left < b.right && a.right > b.left && a.top < b.bottom && a.bottom > b.top;
const box = (sel) => page.locator(sel).evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
});

// An init script that notes, for every toast the page shows, the controls and texts on screen
// that it lies over once it and whatever else slides or fades (a drawer) have come to rest
// (window.__toastRests, as {shown, under}). It looks at that moment itself: until its
// transition ends the toast lies lower, and a busy machine can hold back the frames that end
// it, or let the toast leave before a test looks.
function recordToastRests() {
  window.__toastRests = [];
  const underToast = () => {
    const t = document.querySelector('#toast').getBoundingClientRect();
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('#toast, .sprite') || !el.checkVisibility({ visibilityProperty: true })) continue;
      const control = el.matches('button, input, textarea, select, a, [role="tab"]');
      const words = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (!control && !words) continue;
      const r = el.getBoundingClientRect();
      if (r.width && r.height && r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top) {
        const at = (b) => [b.left, b.top, b.right, b.bottom].map(Math.round).join(',');
        out.push(`${el.id || el.textContent.trim().slice(0, 24) || el.className} at ${at(r)}, the toast at ${at(t)}`);
      }
    }
    return out;
  };
  document.addEventListener('DOMContentLoaded', () => {
    const el = document.querySelector('#toast');
    new MutationObserver(async () => {
      if (!el.classList.contains('show')) return;
      const shown = el.textContent.trim();
      const moving = document.getAnimations().filter((a) => a instanceof CSSTransition);
      await Promise.allSettled(moving.map((a) => a.finished));
      if (el.classList.contains('show') && el.textContent.trim() === shown) window.__toastRests.push({ shown, under: underToast() });
    }).observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
  });
}

// What the toast lay over at rest showing a text that starts with `start`; that note and the
// ones before it are taken.
async function toastAtRest(start) {
  let shown = [];
  const rest = await until(async () => {
    const found = await page.evaluate((s) => {
      const at = window.__toastRests.findIndex((r) => r.shown.startsWith(s));
      return at < 0 ? { shown: window.__toastRests.map((r) => r.shown) } : { rest: window.__toastRests.splice(0, at + 1)[at] };
    }, start);
    shown = found.shown || [];
    return found.rest;
  }, `the toast "${start}" at rest`, { detail: () => `shown: ${JSON.stringify(shown)}` });
  return rest.under;
}

test('onboarding with the device-limit alert: every control can be reached and the logo stays clear of the headline', async () => {
  await until(() => page.locator('#onb').isVisible(), 'onboarding');
  world.provider = 'limit';
  try {
    await page.fill('#subInput', world.link());
    await page.click('.addbtn');
    await until(() => page.locator('#limitAlert').isVisible(), 'the device-limit alert', { ms: 30000 });
  } finally {
    world.provider = 'ok';
  }
  for (const lang of LANGS) {
    await page.click(`#onbLang [data-lang="${lang}"]`);
    await until(async () => (await page.locator('html').getAttribute('lang')) === lang, `the page in "${lang}"`);
    for (const size of SIZES) {
      await resize(size);
      const where = `${lang} ${size.join('x')}`;
      assert.deepEqual(await unreachable('#formView h2, #formView button, #formView input, #formView a'), [], where);
      assert.ok(!overlaps(await box('.hero-logo'), await box('.hero-txt h1')), `the logo over the headline, ${where}`);
      await shoot(page, `onboarding-limit-${lang}-${size.join('x')}`);
    }
  }
  await resize(SIZES[0]);
  await page.click('#onbLang [data-lang="en"]');
  await page.click('#retry');
  await until(() => page.locator('#main').isVisible(), 'the main screen', { ms: 30000 });
  assert.deepEqual(page.errors, []);
});

test('with an update offered the title bar keeps every button, also with a drawer open over a scrolled page', async () => {
  await mainScreen();
  const offered = { ...world.feed, version: '0.2.12', signature: 'untrusted comment: test\nRWQ\ntrusted comment: version:0.2.12\nAAA\n' };
  world.feed = offered;
  await page.evaluate(() => ombrelHost.invoke('check_for_updates').catch(() => {}));
  await until(() => page.locator('#updPill').isVisible(), 'the update pill', { ms: 30000 });
  const bar = '.tb button:not([hidden])';
  for (const lang of LANGS) {
    await switchLanguage(page, lang);
    for (const size of SIZES) {
      await resize(size);
      const where = `${lang} ${size.join('x')}`;
      assert.deepEqual(await unreachable(bar), [], where);
      assert.equal((await page.textContent('#updPill')).trim(), await text(page, lang, 'upd.pill', { v: '0.2.12' }), where);
      assert.ok(await page.$eval('#updPill .cap', (l) => l.scrollWidth <= l.clientWidth), `the pill's label cut, ${where}`);
      await shoot(page, `main-update-${lang}-${size.join('x')}`);

      // A drawer opened further down the page: the bar stays on top and its buttons work.
      await page.evaluate(() => window.scrollTo(0, 400));
      await page.click('#openSettings');
      await until(() => page.locator('#dSettings.open').count().then((n) => n === 1), 'the settings drawer');
      await page.waitForTimeout(350);
      assert.equal((await box('.tb')).top, 0, where);
      assert.ok((await box('#dSettings')).top >= (await box('.tb')).bottom - 0.5, `the drawer over the title bar, ${where}`);
      assert.deepEqual(await page.evaluate((sel) => [...document.querySelectorAll(sel)].filter((el) => {
        const r = el.getBoundingClientRect();
        return !el.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
      }).map((el) => el.id), bar), [], where);
      await shoot(page, `drawer-settings-${lang}-${size.join('x')}`);
      const minimized = page.sent.filter((f) => f.op === 'window.minimize').length;
      await page.click('#wMin');
      await until(() => page.sent.filter((f) => f.op === 'window.minimize').length > minimized, 'the minimise request');
      await page.keyboard.press('Escape');
    }
  }
  await switchLanguage(page, 'en');
  world.feed = { ...offered, version: '0.2.11' };
  await resize(SIZES[0]);
  assert.deepEqual(page.errors, []);
});

test('toasts lie over no control and no text: connected, disconnected, and beside an open drawer', async () => {
  await mainScreen();
  const until0 = async (status) => until(async () => (await snapshotOf(page)).conn.status === status, `status ${status}`,
    { ms: 30000, detail: () => client.output().slice(-2000) });
  for (const size of SIZES) {
    await resize(size);
    const where = size.join('x');
    await page.click('#cta');
    await until0('on');
    const connected = (await text(page, 'en', 'toast.connected', { name: '' })).trim();
    assert.deepEqual(await toastAtRest(connected), [], `connected, ${where}`);
    await shoot(page, `toast-connected-en-${where}`);
    await page.click('#cta');
    await until0('off');
    assert.deepEqual(await toastAtRest(await text(page, 'en', 'toast.disconnected')), [], `disconnected, ${where}`);

    // A narrow window has no room beside a drawer: the toast keeps to the window's bottom.
    if (size[0] > 860) {
      await page.click('#openSettings');
      await until(() => page.locator('#dSettings.open').count().then((n) => n === 1), 'the settings drawer');
      await page.click('#copyLog');
      assert.deepEqual(await toastAtRest(await text(page, 'en', 'toast.log_copied')), [], `beside the drawer, ${where}`);
      await shoot(page, `toast-drawer-en-${where}`);
      await page.keyboard.press('Escape');
    }
  }
  await resize(SIZES[0]);
  assert.deepEqual(page.errors, []);
});

test('the narrow map keeps its labels clear of the chip and the zoom controls, markers out from under the chip, and the chip\'s text whole', async () => {
  await mainScreen();
  await resize(SIZES[2]);
  // `discs` are the radii of the points that must not lie under the chip.
  const check = async (what, discs) => {
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForTimeout(1300);   // the framing's glide ends
    const map = await box('#map');
    const onCanvas = (b) => ({ left: b.left - map.left, top: b.top - map.top, right: b.right - map.left, bottom: b.bottom - map.top });
    const chip = onCanvas(await box('#mapChip'));
    const ctrl = onCanvas(await box('.map-ctrl'));
    const drawn = await page.evaluate(() => window.__map);
    for (const [x, y, w, h] of drawn.pills) {
      const pill = { left: x, top: y, right: x + w, bottom: y + h };
      assert.ok(!overlaps(pill, chip) && !overlaps(pill, ctrl), `${what}: a label at ${JSON.stringify(pill)}`);
    }
    for (const [x, y, r] of drawn.arcs.filter((a) => discs.includes(a[2]))) {
      assert.ok(!overlaps({ left: x - r, top: y - r, right: x + r, bottom: y + r }, chip), `${what}: a point under the chip at ${x},${y}`);
    }
    assert.ok(chip.right <= ctrl.left, `${what}: the chip reaches the controls`);
    assert.ok(await page.$eval('#mapChip .chip-t', (t) => t.scrollWidth <= t.clientWidth && getComputedStyle(t).overflow === 'visible'),
      `${what}: the chip's text is cut`);
  };
  for (const lang of LANGS) {
    await switchLanguage(page, lang);
    await page.click('#zfit');
    // Off: home and the markers around it are framed.
    await check(`off, ${lang}`, [5, 4.6]);
    await shoot(page, `map-narrow-off-${lang}`);
  }
  await page.click('#list .loc[data-key="FI"] [data-act="group"]');
  await until(async () => (await snapshotOf(page)).conn.status === 'on', 'connected', { ms: 30000 });
  // Connected: home and the active point are framed.
  await check('connected, ru', [5, 6.5]);
  await shoot(page, 'map-narrow-connected-ru');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.click('#cta');
  await until(async () => (await snapshotOf(page)).conn.status === 'off', 'off');
  await switchLanguage(page, 'en');
  await resize(SIZES[0]);
  assert.deepEqual(page.errors, []);
});
