// The navigation frame: one page at a time, chosen by the address's fragment.
import './style.css';
import { inDesktopApp, panelViewed, invoke } from './client.js';
import { el, fill } from './dom.js';
import { applyTheme } from './theme.js';
import { tasksPage } from './pages/tasks.js';
import { setupPage } from './pages/setup.js';
import { settingsPage } from './pages/settings.js';
import { memoryPage } from './pages/memory.js';
import { schedulePage } from './pages/schedule.js';
import { microbrowserPage } from './pages/microbrowser.js';
import { knowledgePage } from './pages/knowledge.js';
import { sessionsPage } from './pages/sessions.js';
import { teamPage } from './pages/team.js';
import { libraryPage } from './pages/library.js';

// Every page but Tasks runs desktop commands, which only the app has.
const PAGES = [
  { id: 'tasks', title: 'Tasks', show: tasksPage, desktop: false },
  { id: 'sessions', title: 'Sessions', show: sessionsPage, desktop: true },
  { id: 'setup', title: 'Set-up', show: setupPage, desktop: true },
  { id: 'memory', title: 'Memory', show: memoryPage, desktop: true },
  { id: 'knowledge', title: 'Knowledge', show: knowledgePage, desktop: true },
  { id: 'settings', title: 'Settings', show: settingsPage, desktop: true },
  { id: 'schedule', title: 'Schedule', show: schedulePage, desktop: true },
  { id: 'microbrowser', title: 'Microbrowser', show: microbrowserPage, desktop: true },
  { id: 'team', title: 'Team', show: teamPage, desktop: true },
  { id: 'library', title: 'Library', show: libraryPage, desktop: true },
];

function available() {
  return PAGES.filter((p) => !p.desktop || inDesktopApp());
}

function current() {
  const id = location.hash.replace(/^#\/?/, '');
  return available().find((p) => p.id === id) || available()[0];
}

function show() {
  const page = current();
  const nav = document.getElementById('nav');
  fill(nav, available().map((p) =>
    el('a', { href: `#${p.id}`, id: `nav-${p.id}`, 'aria-current': p === page ? 'page' : null, dataset: { label: p.title } }, p.title)));
  const root = document.getElementById('page');
  root.scrollTop = 0;
  root.dataset.page = page.id;
  delete root.dataset.loaded;
  panelViewed(page.id);
  page.show(root);
}

window.addEventListener('hashchange', show);
show();
// The app's keys, where they work: the window handles them before the page.
if (inDesktopApp())
  document.getElementById('frame').append(el('p', { class: 'keys' }, 'Ctrl+W closes the window, which goes on in the tray. Ctrl+Q quits.'));
if (inDesktopApp())
  invoke('session', { name: 'list', args: {} }).then((r) => applyTheme(r.settings && r.settings.theme), () => {});
// Marks the first painted frame for whoever waits on the window.
requestAnimationFrame(() => requestAnimationFrame(() => { document.body.dataset.painted = '1'; }));
