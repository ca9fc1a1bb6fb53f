// Library: the shared file library and the team cloud, through the app's `team` command.
// Collections (add a folder, remove, copy out), search and reading a hit's lines, syncing with
// the team's worker service; the team-cloud settings, who this member is, and the cloud team's
// members. Secret settings are never shown: the app only says whether each is set. Collections
// are named by their titles, also where a form picks one; what an action answers shows beside
// its button, and removing asks first.
import { invoke } from '../client.js';
import { el, fill, errorLine, stored, withErrorLine, working, FAILED, TITLE_LIMIT } from '../dom.js';
import { confirmAction } from '../confirm.js';
import { errorToast } from '../toast.js';
import { argsForm, chip, field, localTime, plural } from './widgets.js';

function library(name, args = {}) {
  return invoke('team', { name, args });
}

const SETTINGS = [
  ['QB_TEAM_ID', 'Team id'],
  ['QB_USER_ID', 'Your user id'],
  ['QB_MEMORY_WORKER_URL', 'Worker address'],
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
  return unit === 0 ? plural(value, 'byte') : `${value.toFixed(1)} ${units[unit]}`;
}

// The reports name collections and skipped files in lists; the page shows how many.
function count(list) {
  return Array.isArray(list) ? list.length : 0;
}

function pushedLine(pushed) {
  if (!pushed) return el('p', { class: 'detail' }, 'Kept on this device (the team cloud is not set up).');
  return el('p', { class: 'detail' }, `Uploaded ${plural(count(pushed.collections), 'collection')}, ${plural(pushed.blobs_uploaded, 'file')}, ${size(pushed.bytes_uploaded)}.`);
}

export function libraryPage(root) {
  const collections = el('section', { id: 'collections', 'aria-label': 'Collections' }, el('p', { class: 'busy' }, 'Loading…'));
  const hits = el('div', { id: 'hits' });
  const cloud = el('section', { id: 'team-cloud', class: 'card', 'aria-label': 'Team cloud' });
  const cloudOut = el('div', { id: 'cloud-output', class: 'result', 'aria-live': 'polite' });
  const titles = new Map();  // collection id → title, from the last list
  // The forms that pick a collection, filled from the list.
  const pullPick = el('select', { name: 'collection', 'aria-label': 'Collection' });
  const searchPick = el('select', { name: 'collection', 'aria-label': 'In collection' });

  // Runs one operation from `button`, which shows its progress; its error or its answer (from
  // `show`, which may wait for the list read again) goes to `out`, beside the button.
  async function run(button, out, name, args, show) {
    const reply = await withErrorLine(out, () => working(button, () => library(name, args)), FAILED);
    if (reply !== FAILED && show) fill(out, await show(reply));
    return reply;
  }

  function titled(id) {
    return stored(titles.get(id) || id, TITLE_LIMIT);
  }

  async function reloadCollections() {
    try {
      renderCollections(await library('library_list'));
    } catch (error) {
      fill(collections, errorLine(error));
    }
  }

  function collectionRow(c) {
    const remove = async (e) => {
      const button = e.currentTarget;
      const sure = await confirmAction({
        title: ['Remove “', titled(c.id), '” from the library?'],
        goes: [`Its ${plural(c.files, 'file')} (${size(c.bytes)}) in the library, and its search index. Where the team cloud is set up, the removal goes there too, and teammates lose the collection at their next sync.`],
        stays: c.source ? ['The folder it came from, ', stored(c.source), ', untouched.'] : 'The folder it came from, untouched.',
        confirm: 'Remove collection',
      });
      if (!sure) return;
      let note = null;
      try {
        const r = await working(button, () => library('library_remove', { id: c.id }));
        note = r.pushed ? pushedLine(r.pushed) : null;
      } catch (error) {
        errorToast(error);
      }
      // Read again either way: a collection that could not be removed may be gone already.
      await reloadCollections();
      if (note) fill(listNote, note);
    };
    return el('li', { class: 'collection', dataset: { collection: c.id } },
      el('div', { class: 'head' }, el('span', { class: 'title' }, titled(c.id)),
        c.pending ? chip('Not uploaded yet', 'warn') : null,
        el('button', { type: 'button', class: 'remove danger', onclick: remove }, 'Remove')),
      el('p', { class: 'detail' }, `${plural(c.files, 'file')}, ${size(c.bytes)} · by `, stored(c.author), ` · ${localTime(c.updated_at)}`,
        c.source ? [' · from ', stored(c.source)] : null));
  }

  const listNote = el('div', { class: 'result' });
  function renderCollections(list) {
    titles.clear();
    for (const c of list.collections) titles.set(c.id, c.title || c.id);
    const options = list.collections.map((c) => el('option', { value: c.id }, titles.get(c.id)));
    fill(pullPick, options.map((o) => o.cloneNode(true)));
    fill(searchPick, el('option', { value: '' }, 'All collections'), options);
    fill(collections, el('div', { class: 'section-head' }, el('h3', {}, 'Collections'), syncButton),
      syncOut, listNote,
      list.collections.length === 0 ? el('p', { class: 'empty' }, 'No collections yet. Add a folder to share it with the team.')
        : el('ul', { class: 'collections' }, list.collections.map(collectionRow)),
      el('p', { class: 'detail', id: 'library-home' }, 'Library folder: ', stored(list.home), ` · ${plural(list.chunks, 'search chunk')}`));
  }

  function hitRow(h) {
    const text = el('pre', { class: 'read' });
    const out = el('div', { class: 'note-line' });
    const read = el('button', { type: 'button', class: 'read-lines' }, 'Read');
    read.addEventListener('click', () => run(read, out, 'library_read',
      { collection: h.collection, path: h.path, start_line: h.start_line, end_line: h.end_line }, (r) => { fill(text, r.text); return null; }));
    return el('li', { class: 'hit', dataset: { collection: h.collection, path: h.path } },
      el('div', { class: 'head' }, el('span', { class: 'title' }, titled(h.collection), ' / ', stored(h.path)),
        el('span', { class: 'detail' }, `lines ${h.start_line}–${h.end_line}`), read),
      el('p', { class: 'snippet' }, stored(h.snippet)), out, text);
  }

  // A form of the side column whose answer shows under its button.
  function sideForm(id, title, fields, submit, name, show) {
    const out = el('div', { class: 'result' });
    const form = argsForm(id, title, fields, submit, (args, button) => run(button, out, name, args, show));
    form.append(out);
    return form;
  }

  const addForm = sideForm('library-add', 'Add a folder',
    [['path', 'Folder or file'], ['title', 'Title', true], ['id', 'Short name', true], ['team', 'Team', true]],
    'Add', 'library_add', async (r) => {
      const a = r.added;
      await reloadCollections();
      return [el('p', {}, 'Added ', titled(a.collection), `: ${plural(a.files, 'file')}, ${size(a.bytes)}, ${a.newly_indexed} newly indexed, ${count(a.skipped)} skipped.`),
        pushedLine(r.pushed)];
    });
  const searchForm = sideForm('library-search', 'Search', [['query', 'Search for'], ['collection', 'In', true, searchPick]],
    'Search', 'library_search', (r) => {
      fill(hits, el('div', { class: 'section-head' }, el('h3', {}, 'Found')),
        r.hits.length === 0 ? el('p', { class: 'empty' }, 'Nothing found.') : el('ul', { class: 'hits' }, r.hits.map(hitRow)));
      return el('p', { class: 'detail' }, r.hits.length ? `${plural(r.hits.length, 'hit')}, listed beside the collections.` : 'Nothing found.');
    });
  const pullForm = sideForm('library-pull', 'Copy a collection into a folder',
    [['collection', 'Collection', false, pullPick], ['dest', 'Into folder'], ['subdir', 'Only this sub-folder', true]],
    'Copy', 'library_pull', (r) =>
      el('p', {}, `Wrote ${plural(r.written, 'file')} into `, stored(r.dest), `; ${r.unchanged} unchanged, ${size(r.bytes_downloaded)} downloaded.`));
  const syncOut = el('div', { class: 'result' });
  const syncButton = el('button', { type: 'button', id: 'library-sync' }, 'Sync with the team');
  syncButton.addEventListener('click', async () => {
    const r = await run(syncButton, syncOut, 'library_sync', {}, null);
    if (r === FAILED) return;
    const s = r.synced;
    await reloadCollections();
    fill(syncOut, pushedLine(r.pushed),
      el('p', {}, `${plural(count(s.collections_updated), 'collection')} updated, ${count(s.collections_removed)} removed, ${plural(s.indexes_downloaded, 'index', 'indexes')} downloaded.`),
      s.errors.length ? el('ul', { class: 'errors' }, s.errors.map((e) => el('li', { class: 'error' }, e))) : null);
  });

  // Team cloud: the settings form; blank secrets keep the stored ones.
  function renderCloud(reply) {
    const save = el('button', { type: 'submit', id: 'save-cloud', class: 'primary' }, 'Save');
    const saved = el('span', { class: 'saved-note' });
    const form = el('form', { id: 'cloud-settings' }, el('h3', {}, 'Team cloud'),
      el('p', { class: 'detail' }, 'Saved in ', stored(reply.env_file)),
      el('div', { class: 'form-grid' }, SETTINGS.map(([key, label]) => {
        const value = reply.settings[key];
        const secret = value !== null && typeof value === 'object';
        return field(label, secret
          ? el('input', { name: key, type: 'password', autocomplete: 'off', placeholder: value.set ? 'set (leave blank to keep)' : 'not set' })
          : el('input', { name: key, value: value ?? '' }));
      })),
      el('div', { class: 'form-actions' }, save, saved));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const values = {};
      for (const [key] of SETTINGS) values[key] = form.elements[key].value;
      const r = await run(save, saved, 'team_set', { values }, null);
      if (r === FAILED) return;
      renderCloud(r);
      fill(cloud.querySelector('.saved-note'), el('span', { class: 'saved' }, 'Saved.'));
    });
    fill(cloud, form, cloudActions, cloudOut);
  }

  function memberList(reply) {
    const members = Array.isArray(reply.members) ? reply.members : [];
    if (members.length === 0) return el('p', { class: 'empty' }, 'No members yet.');
    return el('ul', { class: 'cloud-members' }, members.map((m) => {
      const remove = async (e) => {
        const button = e.currentTarget;
        const sure = await confirmAction({
          title: ['Remove ', stored(m.user), ' from the team cloud?'],
          goes: 'Their member token: it no longer works, so they can no longer upload or download through the team cloud.',
          stays: 'What they uploaded, and their own copy of the library.',
          confirm: 'Remove member',
        });
        if (!sure) return;
        if ((await run(button, cloudOut, 'team_member_remove', { user: m.user }, null)) !== FAILED) showMembers(membersButton);
      };
      return el('li', { class: 'cloud-member', dataset: { user: m.user } }, el('span', { class: 'name' }, stored(m.user)),
        chip(m.role === 'admin' ? 'Admin' : 'Member', m.role === 'admin' ? 'ok' : 'muted'),
        el('span', { class: 'detail' }, 'added by ', stored(m.added_by), ` · ${localTime(m.added_at)}`),
        el('button', { type: 'button', class: 'remove danger', onclick: remove }, 'Remove'));
    }));
  }

  function showMembers(button) {
    return run(button, cloudOut, 'team_members', {}, (r) => [el('h4', {}, 'Cloud members'), memberList(r)]);
  }

  const newUser = el('input', { name: 'user', 'aria-label': 'New member' });
  const newAdmin = el('input', { type: 'checkbox', name: 'admin' });
  const addMember = el('button', { type: 'submit' }, 'Add');
  const whoami = el('button', { type: 'button', id: 'whoami' }, 'Who am I');
  whoami.addEventListener('click', () => run(whoami, cloudOut, 'team_whoami', {}, (r) =>
    el('p', {}, 'You are ', stored(r.user), ' in ', stored(r.team), ` (${r.role}).`)));
  const membersButton = el('button', { type: 'button', id: 'cloud-members' }, 'Members');
  membersButton.addEventListener('click', () => showMembers(membersButton));
  const cloudActions = el('div', { class: 'cloud-actions' },
    el('div', { class: 'row' }, whoami, membersButton),
    el('form', { id: 'cloud-add-member', class: 'row', onsubmit: (e) => {
      e.preventDefault();
      run(addMember, cloudOut, 'team_member_add', { user: newUser.value, admin: newAdmin.checked }, (r) =>
        [el('p', {}, r.replaced ? 'Member replaced. Their new token, shown only now:' : 'Member added. Their token, shown only now:'),
          el('input', { readonly: true, class: 'token', value: r.token ?? '', 'aria-label': 'New member token' })]);
    } }, el('label', {}, 'Add member ', newUser), el('label', { class: 'switch' }, newAdmin, ' admin'), addMember));

  fill(root, el('h2', { class: 'page-title' }, 'Library'),
    el('div', { class: 'columns' },
      el('div', { class: 'main' }, collections, hits),
      el('div', { class: 'side' }, addForm, pullForm, searchForm, cloud)));
  return Promise.all([
    reloadCollections(),
    library('team_get').then(renderCloud, (error) => fill(cloud, errorLine(error))),
  ]).then(() => { root.dataset.loaded = '1'; });
}
