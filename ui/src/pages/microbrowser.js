// Microbrowser: the app's own browser as pictures of its page, driven by pointer, wheel and keys on
// the picture, with its tabs, a screenshot and a screen recording, an address to go to, and the
// live events of a web test run. It shows docked in the main window or alone in the pop-out window,
// which the app opens at this page's address; docking closes the pop-out and the main window
// shows the view again when the app says "microbrowser-dock".
import { invoke, onAppEvent } from '../client.js';
import { el, fill, errorLine, withErrorLine } from '../dom.js';
import { actionQueue, drivePicture } from './microbrowser_input.js';

const PAGE_ID = 'microbrowser';
// The pop-out window is the one that starts at this page; the main window starts at the app's
// first page.
const alone = location.hash.replace(/^#\/?/, '') === PAGE_ID;
// The main window's view is elsewhere while the pop-out shows it.
let poppedOut = false;
// The view now shown and the element it is shown in; an older view stops taking events.
let live = null;
let shownIn = null;

// Docking shows the view afresh, read again from the app.
if (!alone) {
  onAppEvent('microbrowser-dock', () => {
    poppedOut = false;
    if (location.hash.replace(/^#\/?/, '') !== PAGE_ID) {
      location.hash = `#${PAGE_ID}`;
    } else if (shownIn && shownIn.dataset.page === PAGE_ID) {
      delete shownIn.dataset.loaded;
      microbrowserPage(shownIn);
    }
  });
}

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
const PAGE_FRAME_PREFIX = 'data:image/jpeg;base64,';

// An image address made only from base64 bytes that are a JPEG or PNG picture; null otherwise.
function frameSource(base64) {
  if (typeof base64 !== 'string' || base64.length === 0 || base64.length % 4 !== 0 || !BASE64.test(base64)) return null;
  let head;
  try {
    head = atob(base64.slice(0, 8));
  } catch {
    return null;
  }
  const type = head.startsWith('\xff\xd8\xff') ? 'image/jpeg' : head.startsWith('\x89PNG') ? 'image/png' : null;
  return type ? `data:${type};base64,${base64}` : null;
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

export function microbrowserPage(root) {
  if (alone) document.body.dataset.alone = '1';
  const message = el('div', { class: 'message' });
  const view = el('section', { id: 'microbrowser', 'aria-label': 'Microbrowser', dataset: { place: alone ? 'window' : 'docked' } });
  let pageOpen = false;

  const address = el('input', { id: 'mb-address', name: 'url', placeholder: 'Web address', 'aria-label': 'Web address' });
  const title = el('p', { id: 'mb-title', class: 'title' });
  const url = el('p', { id: 'mb-url', class: 'meta' });
  const frame = el('img', { id: 'mb-frame', class: 'frame', alt: 'The page', hidden: true });
  const tabs = el('ul', { id: 'mb-tabs', class: 'tabs', 'aria-label': 'Tabs', hidden: true });
  let recording = false;
  const recordButton = el('button', { type: 'button', id: 'mb-record',
    onclick: () => drive({ action: recording ? 'record_stop' : 'record_start' }) }, 'Record');
  // Back, forward and reload act on the open page; with none open they have nothing to act on.
  const navButton = (id, label, action, symbol) => el('button', { type: 'button', id, title: label, 'aria-label': label, disabled: true,
    onclick: () => drive({ action }) }, symbol);
  const navigation = [navButton('mb-back', 'Back', 'back', '←'), navButton('mb-forward', 'Forward', 'forward', '→'),
    navButton('mb-reload', 'Reload', 'reload', '↻')];
  const tools = el('div', { id: 'mb-tools', class: 'row', hidden: true },
    el('button', { type: 'button', id: 'mb-screenshot', onclick: () => drive({ action: 'screenshot' }) }, 'Screenshot'),
    recordButton);
  const captured = el('p', { id: 'mb-captured', class: 'meta' });
  const run = el('section', { id: 'mb-run', 'aria-label': 'Test run' });
  const runHead = el('p', { class: 'run-head' });
  const steps = el('ol', { class: 'steps' });
  const runEnd = el('p', { class: 'run-end' });

  const act = (work) => withErrorLine(message, work);
  // Browser actions go one at a time, in the order they were asked for; each answers with the
  // page as it is after the action.
  const drive = actionQueue(async (request) => showPage(await act(() => invoke('microbrowser_browse', { args: request }))));
  drivePicture(frame, () => pageOpen, drive);

  function showFrame(base64) {
    const source = frameSource(base64);
    if (!source) return;
    frame.src = source;
    frame.hidden = false;
  }

  // The answer of a browser action: the page it shows.
  function showPage(state) {
    if (!state || typeof state !== 'object') return;
    pageOpen = state.open === true;
    tools.hidden = !pageOpen;
    for (const button of navigation) {
      button.disabled = !pageOpen;
      button.title = pageOpen ? button.getAttribute('aria-label') : 'No page is open';
    }
    tabs.hidden = !pageOpen;
    if (!pageOpen) {
      fill(title, 'No page is open.');
      fill(url);
      fill(tabs);
      return;
    }
    // A pointer move or "status" answers only whether a page is open.
    if (!('frame' in state)) return;
    fill(title, text(state.title));
    fill(url, text(state.url));
    if (document.activeElement !== address && text(state.url)) address.value = state.url;
    const picture = text(state.frame);
    if (picture.startsWith(PAGE_FRAME_PREFIX)) showFrame(picture.slice(PAGE_FRAME_PREFIX.length));
    showTabs(Array.isArray(state.tabs) ? state.tabs : []);
    recording = typeof state.recording === 'number';
    fill(recordButton, recording ? 'Stop recording' : 'Record');
    if (state.captured && typeof state.captured === 'object') showCaptured(state.captured);
  }

  // The browser's tabs, the current one marked; each can be shown or closed.
  function showTabs(list) {
    fill(tabs, list.filter((tab) => tab && typeof tab === 'object' && typeof tab.id === 'string').map((tab) =>
      el('li', { class: 'tab', dataset: { active: tab.active === true ? '1' : '0' } },
        el('button', { type: 'button', class: 'tab-show', title: text(tab.url), 'aria-current': tab.active === true ? 'true' : null,
          onclick: () => drive({ action: 'tab_switch', id: tab.id }) }, text(tab.title) || text(tab.url) || 'New tab'),
        el('button', { type: 'button', class: 'tab-close', 'aria-label': 'Close tab',
          onclick: () => drive({ action: 'tab_close', id: tab.id }) }, '×'))));
  }

  // Where a screenshot or a movie was saved.
  function showCaptured(file) {
    const what = file.kind === 'video' ? 'Movie saved: ' : file.kind === 'screenshot' ? 'Screenshot saved: ' : null;
    if (what && text(file.path)) fill(captured, what, el('span', { class: 'path' }, file.path));
  }

  // One event of a test run, as the app relays it.
  function runEvent(event) {
    if (!event || typeof event !== 'object') return;
    if (event.type === 'run_start') {
      run.hidden = false;
      fill(runHead, 'Running ', el('span', { class: 'run-name' }, text(event.name)), ' on ', el('span', { class: 'base-url' }, text(event.base_url)));
      fill(runEnd);
      fill(steps, (Array.isArray(event.steps) ? event.steps : []).map((s) =>
        el('li', { class: 'step', dataset: { index: String(s.index), status: 'waiting' } },
          el('span', { class: 'command' }, text(s.command)), ' ', el('span', { class: 'target' }, text(s.target)),
          text(s.value) ? [' ', el('span', { class: 'value' }, text(s.value))] : null,
          el('span', { class: 'status' }))));
    } else if (event.type === 'step') {
      const step = steps.querySelector(`[data-index="${Number(event.index)}"]`);
      if (!step) return;
      step.dataset.status = text(event.status);
      const status = [` · ${text(event.status)}`];
      if (Number.isFinite(event.ms)) status.push(` · ${event.ms} ms`);
      if (text(event.error)) status.push(` · ${event.error}`);
      fill(step.querySelector('.status'), status.join(''));
    } else if (event.type === 'frame') {
      fill(url, text(event.url));
      showFrame(event.png);
    } else if (event.type === 'run_end') {
      fill(runEnd, event.passed === true ? 'Passed' : 'Failed', ' · ', el('span', { class: 'title' }, text(event.title)),
        ' · ', el('span', { class: 'final-url' }, text(event.final_url)));
    } else if (event.type === 'saved') {
      fill(runEnd, event.ok === true ? 'The test was saved.' : 'The test could not be saved.');
    }
  }

  live = view;
  shownIn = root;
  const stop = onAppEvent('microbrowser', (event) => {
    if (live !== view || root.dataset.page !== PAGE_ID) stop();
    else runEvent(event);
  });

  const browse = el('form', { id: 'mb-browse', class: 'row', onsubmit: (e) => {
    e.preventDefault();
    drive({ action: pageOpen ? 'go' : 'open', url: address.value });
  } }, address, el('button', { type: 'submit', class: 'primary' }, 'Go'));

  const place = alone
    ? el('button', { type: 'button', id: 'mb-dock', onclick: () => act(() => invoke('microbrowser_dock')) }, 'Dock')
    : el('button', { type: 'button', id: 'mb-popout', onclick: async () => {
      fill(message);
      try {
        await invoke('microbrowser_popout');
        poppedOut = true;
        draw();
      } catch (error) {
        fill(message, errorLine(error));
      }
    } }, 'Pop out');

  run.hidden = true;
  run.append(runHead, steps, runEnd);
  fill(view, el('div', { class: 'row' }, el('div', { id: 'mb-nav', class: 'row' }, navigation), browse, place), tabs, title, url, tools, captured, frame, run);

  function draw() {
    if (poppedOut) {
      fill(root, el('h2', { class: 'page-title' }, 'Microbrowser'), message,
        el('p', { id: 'mb-popped' }, 'The microbrowser is in its own window.'),
        el('button', { type: 'button', id: 'mb-dock-here', onclick: () => act(() => invoke('microbrowser_dock')) }, 'Show it here'));
    } else {
      fill(root, alone ? null : el('h2', { class: 'page-title' }, 'Microbrowser'), message, view);
    }
  }
  draw();
  if (poppedOut) {
    root.dataset.loaded = '1';
    return Promise.resolve();
  }

  return (async () => {
    const replay = await act(() => invoke('microbrowser_replay'));
    if (replay && Array.isArray(replay.events)) replay.events.forEach(runEvent);
    showPage(await act(() => invoke('microbrowser_browse', { args: { action: 'state' } })));
    root.dataset.loaded = '1';
  })();
}
