// The Sessions page's history: every live and closed session with its last activity and a
// preview, and the search of closed agent sessions by words from their titles and conversations.
// A closed session can be brought back or forgotten.
import { el, fill, stored, withErrorLine, TITLE_LIMIT } from '../dom.js';
import { confirmAction } from '../confirm.js';
import { localTime } from './widgets.js';

// Where a search hit's text was found.
const SOURCES = { title: 'the title', prompt: 'a prompt', reply: 'a reply' };

function engineName(engine) {
  return engine ?? 'Claude Code';
}

function when(lastActive) {
  return lastActive == null ? 'no activity known' : localTime(lastActive * 1000);
}

// The snippet with its match marked; `start` and `len` count characters, not UTF-16 units.
function snippetLine(hit) {
  const chars = Array.from(hit.snippet);
  const end = hit.start + hit.len;
  return el('p', { class: 'snippet' }, chars.slice(0, hit.start).join(''),
    el('mark', {}, chars.slice(hit.start, end).join('')), chars.slice(end).join(''));
}

// `session(name, args)` runs a session command; `openSession(id)` shows a live session;
// `reopened(session)` is told of a session brought back.
export function historySection(session, { openSession, reopened }) {
  const message = el('div', { class: 'message' });
  const summary = el('p', { class: 'meta search-summary' });
  const list = el('ul', { class: 'history' });
  const query = el('input', { name: 'query', type: 'search', 'aria-label': 'Search history', placeholder: 'Words from a title or conversation' });
  const form = el('form', { class: 'history-search row' }, query, el('button', { type: 'submit' }, 'Search'));
  const box = el('details', { id: 'session-history', class: 'sessions-more' },
    el('summary', {}, 'History'), form, message, summary, list);
  const attempt = (work) => withErrorLine(message, work);

  function closedActions(id, title) {
    return [
      el('button', { type: 'button', class: 'reopen', onclick: () => reopen(id) }, 'Reopen'),
      el('button', { type: 'button', class: 'forget danger', onclick: () => forget(id, title) }, 'Forget'),
    ];
  }

  function entryItem(entry) {
    const what = [entry.open ? `open · ${entry.status}` : 'closed', entry.shell ? 'shell' : engineName(entry.engine), when(entry.last_active)];
    return el('li', { class: 'history-entry', dataset: { id: entry.id, open: String(entry.open) } },
      entry.open
        ? el('button', { type: 'button', class: 'open title', onclick: () => openSession(entry.id) }, stored(entry.title, TITLE_LIMIT))
        : el('span', { class: 'title' }, stored(entry.title, TITLE_LIMIT)),
      el('span', { class: 'meta' }, ` ${what.join(' · ')}`),
      el('div', { class: 'meta cwd' }, stored(entry.cwd)),
      entry.preview != null ? el('p', { class: 'preview' }, stored(entry.preview)) : null,
      entry.open ? null : el('div', { class: 'row' }, closedActions(entry.id, entry.title)));
  }

  // Hits are closed sessions: the search runs over the closed ones only.
  function hitItem(hit) {
    return el('li', { class: 'history-hit', dataset: { id: hit.id, source: hit.source } },
      el('span', { class: 'title' }, stored(hit.title, TITLE_LIMIT)),
      el('span', { class: 'meta' }, ` ${engineName(hit.engine)} · ${when(hit.last_active)} · found in ${SOURCES[hit.source] ?? hit.source}`),
      el('div', { class: 'meta cwd' }, stored(hit.cwd)),
      snippetLine(hit),
      el('div', { class: 'row' }, closedActions(hit.id, hit.title)));
  }

  async function showHistory() {
    const reply = await attempt(() => session('history'));
    if (!reply) return;
    fill(summary);
    fill(list, reply.entries.length === 0 ? el('li', { class: 'empty' }, 'No sessions yet.') : reply.entries.map(entryItem));
  }

  async function search(text) {
    const reply = await attempt(() => session('history_search', { query: text }));
    if (!reply) return;
    fill(summary, `${reply.hits.length} found · ${reply.scanned} searched in ${reply.ms} ms`,
      reply.truncated ? ' · stopped early, there may be more' : '');
    fill(list, reply.hits.length === 0 ? el('li', { class: 'empty' }, 'Nothing found.') : reply.hits.map(hitItem));
  }

  // What the list shows now, again: the search when there are words to search, else the history.
  function refresh() {
    return query.value.trim() ? search(query.value) : showHistory();
  }

  async function reopen(id) {
    const reply = await attempt(() => session('reopen', { id }));
    if (!reply) return;
    await reopened(reply.session);
    await refresh();
  }

  // Forgetting asks first: a forgotten session can't be opened again.
  async function forget(id, title) {
    const sure = await confirmAction({
      title: 'Forget this session?',
      goes: ['“', stored(title, TITLE_LIMIT), '” leaves History: it can no longer be opened again from here.'],
      stays: 'Its folder and every file in it.',
      confirm: 'Forget session',
    });
    if (!sure) return;
    if ((await attempt(() => session('forget', { id }))) === undefined) return;
    await refresh();
  }

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    refresh();
  });
  box.addEventListener('toggle', () => {
    if (box.open) refresh();
  });
  return box;
}
