// Library: the shared file library and the team cloud, through the app's `team` command.
// Collections (add a folder, remove, copy out), search and reading a hit's lines, syncing with
// the team's worker service; the team-cloud settings, who this member is, and the cloud team's
// members. Secret settings are never shown: the app only says whether each is set.
import { invoke } from '../client.js';
import { el, fill, errorLine, withErrorLine } from '../dom.js';
import { field, argsForm, localTime } from './widgets.js';

function library(name, args = {}) {
  return invoke('team', { name, args });
}

const SETTINGS = [
  ['QB_TEAM_ID', 'Team id'],
  ['QB_USER_ID', 'Your user id'],
  ['QB_MEMORY_WORKER_URL', 'Worker URL'],
  ['QB_MEMORY_TOKEN', 'Member token'],
  ['LLM_PROVIDER', 'Language model provider'],
  ['LLM_MODEL', 'Language model'],
  ['LLM_API_KEY', 'Language model key'],
  ['LLM_BASE_URL', 'Language model address'],
  ['EMBEDDER_PROVIDER', 'Embedding provider'],
  ['EMBEDDER_MODEL', 'Embedding model'],
  ['EMBEDDER_API_KEY', 'Embedding key'],
  ['EMBEDDER_BASE_URL', 'Embedding address'],
];

function size(bytes) {
  const units = ['bytes', 'KB', 'MB', 'GB'];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

// The reports name collections and skipped files in lists; the page shows how many.
function count(list) {
  return Array.isArray(list) ? list.length : 0;
}

function pushedLine(pushed) {
  if (!pushed) return el('p', { class: 'detail' }, 'Kept on this device (the team cloud is not set up).');
  return el('p', { class: 'detail' }, `Uploaded ${count(pushed.collections)} collection(s), ${pushed.blobs_uploaded} file(s), ${size(pushed.bytes_uploaded)}.`);
}

export function libraryPage(root) {
  const message = el('div', { class: 'message' });
  const output = el('section', { id: 'library-output', 'aria-live': 'polite' });
  const collections = el('section', { id: 'collections', 'aria-label': 'Collections' }, el('p', { class: 'busy' }, 'Loading…'));
  const hits = el('div', { id: 'hits' });
  const cloud = el('section', { id: 'team-cloud', 'aria-label': 'Team cloud' });
  const cloudOut = el('div', { id: 'cloud-output', 'aria-live': 'polite' });

  // Runs one operation; its error goes to the message line, its answer to `show`.
  async function run(name, args, show) {
    return withErrorLine(message, async () => {
      const reply = await library(name, args);
      if (show) show(reply);
      return reply;
    }, null);
  }

  async function reloadCollections() {
    try {
      renderCollections(await library('library_list'));
    } catch (error) {
      fill(collections, errorLine(error));
    }
  }

  function collectionRow(c) {
    return el('li', { class: 'collection', dataset: { collection: c.id } },
      el('div', { class: 'row' }, el('span', { class: 'title' }, c.title), el('span', { class: 'detail' }, ` (${c.id})`),
        el('button', { type: 'button', class: 'remove', onclick: () => run('library_remove', { id: c.id }, (r) => {
          fill(output, el('p', {}, `Removed ${r.removed}.`), pushedLine(r.pushed));
          reloadCollections();
        }) }, 'Remove')),
      el('p', { class: 'detail' }, `${c.files} file(s), ${size(c.bytes)} · by ${c.author} · ${localTime(c.updated_at)}`,
        c.pending ? ' · not uploaded yet' : null, c.source ? ` · from ${c.source}` : null));
  }

  function renderCollections(list) {
    fill(collections, el('h3', {}, 'Collections'),
      list.collections.length === 0 ? el('p', { class: 'empty' }, 'No collections yet.')
        : el('ul', { class: 'collections' }, list.collections.map(collectionRow)),
      el('p', { class: 'detail', id: 'library-home' }, `Library folder: ${list.home} · ${list.chunks} search chunk(s)`));
  }

  function hitRow(h) {
    const text = el('pre', { class: 'read' });
    return el('li', { class: 'hit', dataset: { collection: h.collection, path: h.path } },
      el('div', { class: 'row' }, el('span', { class: 'title' }, `${h.collection}/${h.path}`),
        el('span', { class: 'detail' }, ` lines ${h.start_line}–${h.end_line}`),
        el('button', { type: 'button', class: 'read-lines', onclick: () => run('library_read',
          { collection: h.collection, path: h.path, start_line: h.start_line, end_line: h.end_line },
          (r) => fill(text, r.text)) }, 'Read')),
      el('p', { class: 'snippet' }, h.snippet), text);
  }

  const addForm = argsForm('library-add', 'Add a folder',
    [['path', 'Folder or file'], ['title', 'Title (optional)', true], ['id', 'Collection id (optional)', true], ['team', 'Team (optional)', true]],
    'Add', (args) => run('library_add', args, (r) => {
      const a = r.added;
      fill(output, el('p', {}, `Added ${a.collection}: ${a.files} file(s), ${size(a.bytes)}, ${a.newly_indexed} newly indexed, ${count(a.skipped)} skipped.`),
        pushedLine(r.pushed));
      reloadCollections();
    }));
  const searchForm = argsForm('library-search', 'Search', [['query', 'Search for'], ['collection', 'In collection (optional)', true]],
    'Search', (args) => run('library_search', args, (r) => fill(hits,
      r.hits.length === 0 ? el('p', { class: 'empty' }, 'Nothing found.') : el('ul', { class: 'hits' }, r.hits.map(hitRow)))));
  const pullForm = argsForm('library-pull', 'Copy a collection into a folder',
    [['collection', 'Collection id'], ['dest', 'Into folder'], ['subdir', 'Only this sub-folder (optional)', true]],
    'Copy', (args) => run('library_pull', args, (r) =>
      fill(output, el('p', {}, `Wrote ${r.written} file(s) into ${r.dest}; ${r.unchanged} unchanged, ${size(r.bytes_downloaded)} downloaded.`))));
  const syncButton = el('button', { type: 'button', id: 'library-sync', onclick: () => run('library_sync', {}, (r) => {
    const s = r.synced;
    fill(output, pushedLine(r.pushed), el('p', {}, `${count(s.collections_updated)} collection(s) updated, ${count(s.collections_removed)} removed, ${s.indexes_downloaded} index(es) downloaded.`),
      s.errors.length ? el('ul', { class: 'errors' }, s.errors.map((e) => el('li', { class: 'error' }, e))) : null);
    reloadCollections();
  }) }, 'Sync with the team');

  // Team cloud: the settings form; blank secrets keep the stored ones.
  function renderCloud(reply) {
    const form = el('form', { id: 'cloud-settings' }, el('h3', {}, 'Team cloud settings'),
      el('p', { class: 'detail' }, `Saved in ${reply.env_file}`),
      SETTINGS.map(([key, label]) => {
        const value = reply.settings[key];
        const secret = value !== null && typeof value === 'object';
        return field(label, secret
          ? el('input', { name: key, type: 'password', autocomplete: 'off', placeholder: value.set ? 'set (leave blank to keep)' : 'not set' })
          : el('input', { name: key, value: value ?? '' }));
      }),
      el('button', { type: 'submit', id: 'save-cloud' }, 'Save'));
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const values = {};
      for (const [key] of SETTINGS) values[key] = form.elements[key].value;
      run('team_set', { values }, (r) => {
        renderCloud(r);
        fill(cloudOut, el('p', { class: 'saved' }, 'Saved.'));
      });
    });
    fill(cloud, form, cloudActions, cloudOut);
  }

  function memberList(reply) {
    const members = Array.isArray(reply.members) ? reply.members : [];
    return el('ul', { class: 'cloud-members' }, members.map((m) =>
      el('li', { class: 'cloud-member', dataset: { user: m.user } }, el('span', { class: 'name' }, m.user),
        el('span', { class: 'detail' }, ` · ${m.role} · added by ${m.added_by} · ${localTime(m.added_at)}`),
        el('button', { type: 'button', class: 'remove', onclick: () => run('team_member_remove', { user: m.user }, () => showMembers()) }, 'Remove'))));
  }

  function showMembers() {
    return run('team_members', {}, (r) => fill(cloudOut, el('h3', {}, 'Cloud members'), memberList(r)));
  }

  const newUser = el('input', { name: 'user' });
  const newAdmin = el('input', { type: 'checkbox', name: 'admin' });
  const cloudActions = el('div', { class: 'cloud-actions' },
    el('div', { class: 'row' },
      el('button', { type: 'button', id: 'whoami', onclick: () => run('team_whoami', {}, (r) =>
        fill(cloudOut, el('p', {}, `You are ${r.user} in ${r.team} (${r.role}).`))) }, 'Who am I'),
      el('button', { type: 'button', id: 'cloud-members', onclick: showMembers }, 'Members')),
    el('form', { id: 'cloud-add-member', class: 'row', onsubmit: (e) => {
      e.preventDefault();
      run('team_member_add', { user: newUser.value, admin: newAdmin.checked }, (r) =>
        fill(cloudOut, el('p', {}, r.replaced ? 'Member replaced. Their new token, shown only now:' : 'Member added. Their token, shown only now:'),
          el('input', { readonly: true, class: 'token', value: r.token ?? '', 'aria-label': 'New member token' })));
    } }, field('Add member', newUser), el('label', { class: 'switch' }, newAdmin, ' admin'),
    el('button', { type: 'submit' }, 'Add')));

  fill(root, el('h2', { class: 'page-title' }, 'Library'), message, output,
    el('div', { class: 'row' }, syncButton), collections, addForm, pullForm, searchForm, hits, cloud);
  return Promise.all([
    reloadCollections(),
    library('team_get').then(renderCloud, (error) => fill(cloud, errorLine(error))),
  ]).then(() => { root.dataset.loaded = '1'; });
}
