// Onboarding: the link's checks, the submission with its steps, the device-limit alert, the
// clipboard and paste paths, and the orbit picture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, snapshot, withSub } from './page_scope.mjs';

const LINK = 'https://sub.example.com/api/sub/AbCdEfGh12345678';
const servers = (n) => Array.from({ length: n }, (_, i) => ({
  id: `${i}`.padStart(12, '0'), name: `Node #${i + 1}`, remark: '', country: 'DE', exit_country: null, lte: false, protocol: 'REALITY',
}));

async function onboarding(replies = {}, opts = {}) {
  const p = loadPage({ replies: { get_state: snapshot(), ...replies }, ...opts });
  await p.start();
  return p;
}

const steps = (p) => [...p.document.querySelectorAll('#steps [data-step]')].map((li) => (
  li.classList.contains('done') ? `${li.dataset.step}:done` : li.classList.contains('doing') ? `${li.dataset.step}:doing` : li.dataset.step
));

test('links are taken from pasted text: the first https link, without trailing punctuation', async () => {
  const p = await onboarding();
  const cases = [
    ['see (https://sub.example.com/abc/xyz).', 'https://sub.example.com/abc/xyz'],
    ['HTTPS://Sub.Example.com/a?b=1,', 'HTTPS://Sub.Example.com/a?b=1'],
    ['http://a.example/x then https://b.example/y;', 'https://b.example/y'],
    ['"https://q.example/a"', 'https://q.example/a'],
    ['<https://t.example/p>', 'https://t.example/p'],
    ['http://only.example/http', ''],
    ['no link here', ''],
    [null, ''],
  ];
  for (const [text, want] of cases) assert.equal(p.call('extractUrl', text), want, String(text));
  p.close();
});

test('a link of the wrong form is refused before anything reaches the program', async () => {
  const p = await onboarding();
  const cases = [
    ['', 'err.empty_input'],
    ['   ', 'err.empty_input'],
    ['http://sub.example.com/abc', 'err.invalid_url'],
    ['https://localhost/abc', 'err.invalid_url'],
    ['https://sub.example.com', 'err.invalid_url'],
    ['https://sub.example.com/', 'err.invalid_url'],
    ['https://sub.example.com/ x', 'err.invalid_url'],
    ['ftp://sub.example.com/abc', 'err.invalid_url'],
    ['https://[::1.x/abc', 'err.invalid_url'],
    ['https://a%zz.example/abc', 'err.invalid_url'],
  ];
  const I18N = p.get('I18N');
  for (const [link, key] of cases) {
    p.$('#subInput').value = link;
    p.click('.addbtn');
    await p.advance(0);
    assert.equal(p.text('#subErr'), I18N.en[key], JSON.stringify(link));
    assert.ok(p.$('#subInput').classList.contains('bad'));
    assert.equal(p.$('#formView').hidden, false);
  }
  assert.equal(p.calls('invoke', 'add_subscription').length, 0);
  assert.equal(p.calls('listen', 'sub_step').length, 0);
  // Typing clears the error line and the red border.
  p.$('#subInput').dispatchEvent(new p.window.Event('input', { bubbles: true }));
  assert.equal(p.text('#subErr'), '');
  assert.ok(!p.$('#subInput').classList.contains('bad'));
  p.close();
});

test('a good link goes out as typed, trimmed; the check view masks it and follows the steps', async () => {
  let answer;
  const p = await onboarding({ add_subscription: () => new Promise((r) => { answer = r; }) });
  p.$('#subInput').value = `  HTTPS://Sub.Example.com/api/sub/AbCdEfGh12345678 \n`;
  p.click('.addbtn');
  await p.advance(0);
  // The step listener is in place before the command is sent.
  const order = p.log.filter((e) => (e[0] === 'listen' && e[1] === 'sub_step') || (e[0] === 'invoke' && e[1] === 'add_subscription'));
  assert.deepEqual(order.map((e) => e[0]), ['listen', 'invoke']);
  assert.deepEqual(order[1][2], { url: 'HTTPS://Sub.Example.com/api/sub/AbCdEfGh12345678' });
  assert.equal(p.$('#formView').hidden, true);
  assert.equal(p.$('#checkView').hidden, false);
  assert.equal(p.text('#checkUrl'), 'HTTPS://Sub.Example.com/api/sub/AbCd••••••5678');
  assert.deepEqual(steps(p), ['fetch:doing', 'servers', 'ping']);
  await p.emit('sub_step', 'servers');
  assert.deepEqual(steps(p), ['fetch:done', 'servers:doing', 'ping']);
  assert.equal(p.$('#steps [data-step="fetch"] .mk use').getAttribute('href'), '#i-check');

  // The program publishes the new state before it answers; the main screen comes up with it.
  const added = withSub(servers(12));
  await p.emit('state', added);
  assert.equal(p.get('ui').screen, 'main');
  answer(added);
  await p.advance(0);
  assert.deepEqual(steps(p), ['fetch:done', 'servers:done', 'ping:doing']);
  await p.advance(699);
  assert.equal(p.toast().shown, false);
  await p.advance(1);
  assert.equal(p.toast().text, 'Subscription added · 12 servers');
  assert.equal(p.$('#subInput').value, '');
  assert.equal(p.listening('sub_step'), 0, 'the step listener lives only during the submission');
  assert.equal(p.$('#formView').hidden, false, 'onboarding reopens on the form');
  assert.equal(p.$('#checkView').hidden, true);
  assert.equal(p.get('busy'), false);
  p.close();
});

test('the reply held back behind the pause never replaces a newer snapshot', async () => {
  let answer;
  const p = await onboarding({ add_subscription: () => new Promise((r) => { answer = r; }) });
  p.$('#subInput').value = LINK;
  p.click('.addbtn');
  await p.advance(0);
  const reply = withSub(servers(3));
  await p.emit('state', reply);
  answer(reply);
  await p.advance(0);
  // The latency pass publishes while the page holds the reply.
  const newer = withSub(servers(3), { pinging: true, pings: { '000000000000': 42 } });
  await p.emit('state', newer);
  await p.advance(700);
  assert.equal(p.get('ST').pinging, true);
  assert.equal(p.get('ST').pings['000000000000'], 42);
  assert.equal(p.toast().text, 'Subscription added · 3 servers');

  // Without a newer event the reply is what the page keeps.
  const q = await onboarding({ add_subscription: () => withSub(servers(1)) });
  q.$('#subInput').value = LINK;
  q.click('.addbtn');
  await q.advance(700);
  assert.equal(q.get('ST').sub.servers.length, 1);
  assert.equal(q.get('ui').screen, 'main');
  assert.equal(q.toast().text, 'Subscription added · 1 server');
  q.close();
  p.close();
});

test('masking hides the middle of a last part of nine characters or more', async () => {
  const p = await onboarding();
  const cases = [
    ['https://s.example/12345678', 'https://s.example/12345678'],
    ['https://s.example/123456789', 'https://s.example/1234••••••6789'],
    ['https://s.example/abcd/', 'https://s.example/abcd/'],
    // Characters are counted and cut whole, as the program masks its stored link.
    ['https://s.example/a/ЖЖЖ😀😀ЩЩЩ', 'https://s.example/a/ЖЖЖ😀😀ЩЩЩ'],
    ['https://s.example/a/😀😀😀😀x😀😀😀😀', 'https://s.example/a/😀😀😀😀••••••😀😀😀😀'],
  ];
  for (const [link, want] of cases) assert.equal(p.call('maskLink', link), want);
  p.close();
});

test('a device-limit refusal shows the alert; retry sends the same link; the alert lives until a submission passes the checks', async () => {
  let refusal = 'device_limit';
  const p = await onboarding({ add_subscription: () => Promise.reject(refusal) });
  p.$('#subInput').value = LINK;
  p.click('.addbtn');
  await p.advance(0);
  assert.equal(p.$('#limitAlert').hidden, false);
  assert.equal(p.text('#subErr'), '');
  assert.equal(p.$('#subInput').value, LINK);
  assert.equal(p.$('#formView').hidden, false);
  assert.equal(p.$('#checkView').hidden, true);
  assert.equal(p.listening('sub_step'), 0);

  p.click('#retry');
  await p.advance(0);
  assert.deepEqual(p.calls('invoke', 'add_subscription').map((e) => e[2].url), [LINK, LINK]);

  p.$('#subInput').value = 'not a link';
  p.click('.addbtn');
  await p.advance(0);
  assert.equal(p.$('#limitAlert').hidden, false, 'a link stopped by the checks leaves the alert');

  refusal = 'http:503';
  p.$('#subInput').value = LINK;
  p.click('.addbtn');
  await p.advance(0);
  assert.equal(p.$('#limitAlert').hidden, true);
  assert.equal(p.text('#subErr'), 'The subscription server returned an error (503). Try again later.');
  assert.ok(p.$('#subInput').classList.contains('bad'));
  p.close();
});

test('one submission at a time: a second one while the first runs is dropped', async () => {
  let answer;
  const p = await onboarding({ add_subscription: () => new Promise((r, reject) => { answer = reject; }) });
  p.call('submitSub', LINK);
  p.call('submitSub', 'https://other.example/xyz');
  p.$('#subForm').dispatchEvent(new p.window.Event('submit', { cancelable: true }));
  await p.advance(0);
  assert.equal(p.calls('invoke', 'add_subscription').length, 1);
  answer('network:refused');
  await p.advance(0);
  assert.equal(p.text('#subErr'), p.get('I18N').en['err.network']);
  assert.equal(p.get('busy'), false);
  p.close();
});

test('the paste button and a paste into the field submit the first https link they find', async () => {
  const I18N = (p) => p.get('I18N').en;
  const cases = [
    ['Your link: (https://sub.example.com/abc/def). Enjoy', 'https://sub.example.com/abc/def'],
    ['http://sub.example.com/abc only', null],
    ['', null],
    [undefined, null], // the clipboard cannot be read
  ];
  for (const [clipboard, want] of cases) {
    const p = await onboarding({ add_subscription: () => new Promise(() => {}) }, { clipboard });
    p.click('#pasteBtn');
    await p.advance(0);
    const sent = p.calls('invoke', 'add_subscription').map((e) => e[2].url);
    if (want) {
      assert.deepEqual(sent, [want]);
      assert.equal(p.$('#subInput').value, want);
    } else {
      assert.deepEqual(sent, []);
      assert.equal(p.text('#subErr'), I18N(p)['err.clipboard_empty']);
    }
    p.close();
  }

  // Pasting into a field that holds text submits the first link of the whole content.
  const p = await onboarding({ add_subscription: () => new Promise(() => {}) });
  const field = p.$('#subInput');
  field.value = 'my key: ';
  field.dispatchEvent(new p.window.Event('paste', { bubbles: true }));
  field.value = 'my key: https://sub.example.com/k/123456789, thanks';
  await p.advance(0);
  assert.equal(field.value, 'https://sub.example.com/k/123456789');
  assert.deepEqual(p.calls('invoke', 'add_subscription').map((e) => e[2].url), ['https://sub.example.com/k/123456789']);
  p.close();

  // A paste without a link leaves the text alone.
  const q = await onboarding();
  q.$('#subInput').value = 'nothing';
  q.$('#subInput').dispatchEvent(new q.window.Event('paste', { bubbles: true }));
  await q.advance(0);
  assert.equal(q.$('#subInput').value, 'nothing');
  assert.equal(q.calls('invoke', 'add_subscription').length, 0);
  q.close();
});

test('a step name the page does not know clears the steps', async () => {
  const p = await onboarding();
  p.call('markStep', 'ping');
  assert.deepEqual(steps(p), ['fetch:done', 'servers:done', 'ping:doing']);
  p.call('markStep', 'other');
  assert.deepEqual(steps(p), ['fetch', 'servers', 'ping']);
  assert.equal(p.document.querySelectorAll('#steps .mk svg').length, 0);
  p.close();
});

test('the orbit picture: rings on whole-pixel centres, satellites turning by the clock, still under reduced motion or while hidden', async () => {
  const lay = async (opts) => {
    const p = await onboarding({}, opts);
    const hero = p.$('.hero');
    Object.defineProperty(hero, 'clientWidth', { value: 533, configurable: true });
    Object.defineProperty(hero, 'clientHeight', { value: 681, configurable: true });
    p.call('layoutOrbits');
    return p;
  };
  const p = await lay();
  const hero = p.$('.hero');
  assert.equal(hero.style.getPropertyValue('--ocx'), '267px');
  assert.equal(hero.style.getPropertyValue('--ocy'), '286px');
  const svg = p.$('#orbits');
  assert.equal(svg.getAttribute('viewBox'), '0 0 533 681');
  const rings = [...svg.querySelectorAll(':scope > circle')].map((c) => c.getAttribute('r'));
  assert.deepEqual(rings, ['84.5', '139.5', '194.5', '254.5', '319.5']);
  const groups = [...svg.querySelectorAll('g')];
  assert.deepEqual(groups.map((g) => g.querySelectorAll('circle').length), [0, 1, 2, 1, 2]);
  assert.equal(groups[2].querySelectorAll('circle')[1].getAttribute('transform'), 'rotate(320 267 286)');

  p.call('spinOrbits', 55000); // half a turn of the clockwise rings, 55/140 of the others
  assert.equal(groups[0].getAttribute('transform'), 'rotate(180.000 267 286)');
  assert.equal(groups[1].getAttribute('transform'), 'rotate(218.571 267 286)');
  assert.ok(p.get('orbitRaf'));
  await p.emit('app-visibility', false);
  await p.advance(100);
  assert.equal(p.get('orbitRaf'), 0, 'the spin stops while the window is hidden');
  await p.emit('app-visibility', true);
  assert.ok(p.get('orbitRaf'), 'and starts again when it shows');
  p.close();

  const still = await lay({ reducedMotion: true });
  assert.equal(still.get('orbitRaf'), 0);
  await still.advance(1000);
  assert.equal(still.$('#orbits g').getAttribute('transform'), null);
  still.close();
});

test('in a short picture the logo moves into the room above the hero text, shrinking where that room is small', async () => {
  const p = await onboarding();
  const hero = p.$('.hero');
  const cases = [
    // [width, height, top of the hero text, logo centre y, logo scale]
    [533, 681, 480, 286, 1],    // room enough: 42 % of the height
    [420, 300, 180, 90, 1],     // moved up, full size
    [420, 300, 124, 62, 124 / 152],
    [420, 300, 40, 20, 0.5],    // shrinks no further than half
  ];
  for (const [w, h, textTop, cy, scale] of cases) {
    Object.defineProperty(hero, 'clientWidth', { value: w, configurable: true });
    Object.defineProperty(hero, 'clientHeight', { value: h, configurable: true });
    Object.defineProperty(p.$('.hero-txt'), 'offsetTop', { value: textTop, configurable: true });
    p.call('layoutOrbits');
    assert.equal(hero.style.getPropertyValue('--ocy'), `${cy}px`, `${h}, ${textTop}`);
    assert.equal(Number(hero.style.getPropertyValue('--oscale')), scale, `${h}, ${textTop}`);
    assert.equal(p.$('#orbits circle').getAttribute('cy'), String(cy));
  }
  p.close();
});
