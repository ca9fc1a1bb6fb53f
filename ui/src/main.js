// The navigation frame: one page at a time, chosen by the address's fragment.
import './style.css';
import { inDesktopApp, panelViewed, invoke } from './client.js';
import { el, fill } from './dom.js';
import { applyTheme } from './theme.js';
import { errorToast } from './toast.js';
import { tasksPage } from './pages/tasks.js';
import { microbrowserPage } from './pages/microbrowser.js';

// Every page but Tasks runs desktop commands, which only the app has. Tasks, the first page, and
// Microbrowser (whose module must see the address its window opened at, and hear the dock from the
// start) come with the frame; every other page's module is fetched the first time it is shown, so
// the first frame does not wait on code that page never runs (the terminal above all).
const PAGES = [
  { id: 'tasks', title: 'Tasks', show: tasksPage, desktop: false },
  { id: 'sessions', title: 'Sessions', load: () => import('./pages/sessions.js').then((m) => m.sessionsPage), desktop: true },
  { id: 'setup', title: 'Set-up', load: () => import('./pages/setup.js').then((m) => m.setupPage), desktop: true },
  { id: 'memory', title: 'Memory', load: () => import('./pages/memory.js').then((m) => m.memoryPage), desktop: true },
  { id: 'knowledge', title: 'Knowledge', load: () => import('./pages/knowledge.js').then((m) => m.knowledgePage), desktop: true },
  { id: 'settings', title: 'Settings', load: () => import('./pages/settings.js').then((m) => m.settingsPage), desktop: true },
  { id: 'schedule', title: 'Schedule', load: () => import('./pages/schedule.js').then((m) => m.schedulePage), desktop: true },
  { id: 'microbrowser', title: 'Microbrowser', show: microbrowserPage, desktop: true },
  { id: 'team', title: 'Team', load: () => import('./pages/team.js').then((m) => m.teamPage), desktop: true },
  { id: 'library', title: 'Library', load: () => import('./pages/library.js').then((m) => m.libraryPage), desktop: true },
];

function available() {
  return PAGES.filter((p) => !p.desktop || inDesktopApp());
}

function current() {
  const id = location.hash.replace(/^#\/?/, '');
  return available().find((p) => p.id === id) || available()[0];
}

// The frame marks `page` as current and gives it the page area: drawn by `draw`, or left empty
// when its module did not load.
function enter(page, draw) {
  const nav = document.getElementById('nav');
  fill(nav, available().map((p) =>
    el('a', { href: `#${p.id}`, id: `nav-${p.id}`, 'aria-current': p === page ? 'page' : null, dataset: { label: p.title } }, p.title)));
  const root = document.getElementById('page');
  root.scrollTop = 0;
  root.dataset.page = page.id;
  delete root.dataset.loaded;
  if (!draw) {
    fill(root);
    return;
  }
  panelViewed(page.id);
  draw(root);
}

// Counts the pages asked for: a module that arrives after another page was asked for is kept for
// later but draws nothing.
let asked = 0;

// Shows the page the address names; settles once it is drawn or its module failed to load.
function show() {
  const page = current();
  const mine = ++asked;
  // A page whose module is here is drawn at once, as the first page is before the first frame.
  if (page.show) {
    enter(page, page.show);
    return Promise.resolve();
  }
  // Until its module is here the page shown before stays whole.
  return page.load().then((draw) => {
    page.show = draw;
    if (mine === asked) enter(page, draw);
  }, (error) => {
    if (mine !== asked) return;
    enter(page, null);
    errorToast(`The ${page.title} page did not load: ${error instanceof Error ? error.message : String(error)}`);
  });
}

window.addEventListener('hashchange', show);
const firstShown = show();
// The app's keys, where they work: the window handles them before the page.
if (inDesktopApp())
  document.getElementById('frame').append(el('p', { class: 'keys' }, 'Ctrl+W closes the window, which goes on in the tray. Ctrl+Q quits.'));
// The theme is asked for after the first page's own calls, wherever that page's module comes from.
if (inDesktopApp())
  firstShown.then(() => invoke('session', { name: 'list', args: {} })).then((r) => applyTheme(r.settings && r.settings.theme), () => {});
// Marks the first painted frame for whoever waits on the window.
requestAnimationFrame(() => requestAnimationFrame(() => { document.body.dataset.painted = '1'; }));
