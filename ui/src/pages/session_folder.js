// A session's folder, one level at a time, with the git state of each entry, and what can be done
// to its entries from here: open a file, go into a folder, create a file or folder, rename or move
// an entry, delete entries to the Trash or for good, upload files picked in this page and import
// files and folders from elsewhere on this computer. Where an upload or import meets a name that
// is taken, the app leaves it alone and the user is asked whether to replace it or keep both.
import { el, fill, errorLine, withErrorLine } from '../dom.js';
import { localTime } from './widgets.js';

// The full path of `name` (a name or a relative path) in the listed folder.
function inFolder(listing, name) {
  return listing.path.endsWith('/') ? listing.path + name : `${listing.path}/${name}`;
}

// The file's bytes as base64, as an upload carries them.
async function base64Of(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text = '';
  for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  return btoa(text);
}

function entryFacts(entry) {
  return [
    entry.git,
    entry.changed ? 'changed' : null,
    entry.ignored ? 'ignored' : null,
    entry.link ? 'link' : null,
    entry.dir ? null : `${entry.size} bytes`,
    entry.modified ? localTime(entry.modified) : null,
  ].filter((fact) => fact !== null).join(' · ');
}

// The folder of session `id`; `session(name, args)` runs a session command and `openFile(path)`
// shows a file in the editor. Returns its element and `refresh()`, which lists the shown folder
// again when the section is open.
export function folderBrowser(session, id, openFile) {
  const message = el('div', { class: 'message' });
  const crumbs = el('nav', { class: 'folder-crumbs', 'aria-label': 'Folder' });
  const entries = el('ul', { class: 'folder-entries' });
  const outcomes = el('ul', { class: 'folder-outcomes' });
  const toolbar = el('div', { class: 'row folder-delete' });
  const box = el('details', { class: 'session-folder' }, el('summary', {}, 'Folder'),
    crumbs, message, entries, toolbar, createForm(), uploadInput(), importForm(), outcomes);
  let listing = null; // the DirListing shown
  let where; // the `path` it was listed with; undefined for the session's folder
  const attempt = (work) => withErrorLine(message, work);

  // Lists the folder at `path` (undefined: the session's folder). Going to a folder clears the
  // message line. Listing again after a change made here keeps what the change said and lets go
  // of the entries that were picked when the change was asked for (`forget`); listing again after
  // a change made elsewhere keeps every entry picked. A change made here also lists the folder
  // through the file watcher, and either listing may come last: what the user picks after the
  // change's own listing is never dropped by the other.
  async function list(path, { clear = true, keep = false, forget = [] } = {}) {
    if (clear) fill(message);
    try {
      const reply = await session('dir_list', path === undefined ? { id } : { id, path });
      const gone = new Set(forget);
      const kept = new Set(keep && listing && reply.path === listing.path ? picked().filter((p) => !gone.has(p)) : []);
      listing = reply;
      where = path;
      render(kept);
    } catch (error) {
      fill(message, errorLine(error));
    }
  }
  // After a change made here; `before` is what was picked when it was asked for.
  const relist = (before) => list(where, { clear: false, keep: true, forget: before });

  function refresh() {
    return box.open ? list(where, { clear: false, keep: true }) : Promise.resolve();
  }

  // The session's folder first, then each folder down to the one shown.
  function renderCrumbs() {
    const parts = listing.display === '.' ? [] : listing.display.split('/');
    fill(crumbs, el('button', { type: 'button', class: 'crumb', onclick: () => list(undefined) }, 'Session folder'),
      parts.flatMap((part, i) => [' / ', el('button', { type: 'button', class: 'crumb', onclick: () => list(parts.slice(0, i + 1).join('/')) }, part)]));
  }

  function render(kept) {
    renderCrumbs();
    fill(entries, listing.entries.length === 0 ? el('li', { class: 'empty' }, 'Nothing here.') : listing.entries.map((entry) => entryItem(entry, kept.has(entry.path))),
      listing.more > 0 ? el('li', { class: 'meta more' }, `${listing.more} more not shown.`) : null);
    renderToolbar();
    box.dataset.path = listing.path;
  }

  function entryItem(entry, checked) {
    const item = el('li', { class: 'entry', dataset: { path: entry.path, dir: String(entry.dir) } });
    const show = () => fill(item,
      el('input', { type: 'checkbox', class: 'pick', checked, 'aria-label': `Choose ${entry.name}`, onchange: renderToolbar }),
      el('button', { type: 'button', class: 'name', onclick: () => (entry.dir ? list(entry.path) : openFile(entry.path)) },
        entry.dir ? `${entry.name}/` : entry.name),
      el('span', { class: 'meta' }, ` ${entryFacts(entry)}`),
      el('button', { type: 'button', class: 'rename', onclick: () => fill(item, renameForm(entry, show)) }, 'Rename'));
    show();
    return item;
  }

  // Renames or moves `entry`: the new name is taken in the folder shown, so a relative path moves it.
  function renameForm(entry, cancel) {
    const name = el('input', { name: 'to', 'aria-label': `New name of ${entry.name}`, value: entry.name });
    const form = el('form', { class: 'rename-entry row' }, name, el('button', { type: 'submit' }, 'Rename'),
      el('button', { type: 'button', class: 'cancel', onclick: cancel }, 'Cancel'));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (!name.value.trim()) return;
      const before = picked();
      const reply = await attempt(() => session('file_rename', { id, from: entry.path, to: inFolder(listing, name.value) }));
      if (reply) await relist(before);
    });
    return form;
  }

  // An entry being renamed shows its form in place of its box.
  function picked() {
    return [...entries.querySelectorAll('li.entry')].filter((item) => item.querySelector('input.pick')?.checked)
      .map((item) => item.dataset.path);
  }

  function renderToolbar() {
    const paths = picked();
    fill(toolbar,
      el('button', { type: 'button', class: 'trash', disabled: paths.length === 0, title: paths.length === 0 ? 'Tick the entries to move first' : null, onclick: () => remove(paths, false) }, 'Move to Trash'),
      el('button', { type: 'button', class: 'delete danger', disabled: paths.length === 0, title: paths.length === 0 ? 'Tick the entries to delete first' : null, onclick: () => confirmDelete(paths) }, 'Delete for good'));
  }

  // Deleting for good cannot be undone, so it is asked once more.
  function confirmDelete(paths) {
    fill(toolbar, el('span', { class: 'question' }, `Delete ${paths.length === 1 ? 'this entry' : `these ${paths.length} entries`} for good? It can't be undone.`), ' ',
      el('button', { type: 'button', class: 'confirm-delete', onclick: () => remove(paths, true) }, 'Delete for good'),
      el('button', { type: 'button', class: 'cancel', onclick: renderToolbar }, 'Cancel'));
  }

  async function remove(paths, permanent) {
    const before = picked();
    const reply = await attempt(() => session('file_delete', { id, paths, permanent }));
    if (reply) await relist(before);
    else renderToolbar();
  }

  function createForm() {
    const name = el('input', { name: 'name', 'aria-label': 'New file or folder', placeholder: 'Name of a new file or folder' });
    const dir = el('input', { type: 'checkbox', name: 'dir' });
    const form = el('form', { class: 'create-entry row' }, name, el('label', {}, dir, ' Folder'), el('button', { type: 'submit' }, 'Create'));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (!listing || !name.value.trim()) return;
      const before = picked();
      const reply = await attempt(() => session('file_create', { id, path: inFolder(listing, name.value), dir: dir.checked }));
      if (!reply) return;
      name.value = '';
      dir.checked = false;
      await relist(before);
    });
    return form;
  }

  // One line per incoming file: where it was placed, or the taken name with the two ways on.
  function outcomeLine(name, placed, retry) {
    const line = el('li', { class: 'outcome' });
    const show = (reply) => {
      if (!reply.conflict) {
        fill(line, `${name} was placed at ${reply.path}`);
        return;
      }
      line.classList.add('conflict');
      fill(line, `${name}: that name is taken here, so nothing was changed.`, ' ',
        el('button', { type: 'button', class: 'replace', onclick: () => again('replace') }, 'Replace it'), ' ',
        el('button', { type: 'button', class: 'keep-both', onclick: () => again('keep_both') }, 'Keep both'));
    };
    async function again(choice) {
      const before = picked();
      const reply = await attempt(() => retry(choice));
      if (!reply) return;
      line.classList.remove('conflict');
      show(reply);
      await relist(before);
    }
    show(placed);
    return line;
  }

  function uploadInput() {
    const input = el('input', { type: 'file', multiple: true, name: 'upload', 'aria-label': 'Upload files' });
    input.addEventListener('change', async () => {
      const files = [...input.files];
      input.value = '';
      if (!listing || files.length === 0) return;
      const at = listing;
      const before = picked();
      fill(outcomes);
      for (const file of files) {
        const upload = async (on_conflict) => {
          const args = { id, path: inFolder(at, file.name), data: await base64Of(file) };
          if (on_conflict) args.on_conflict = on_conflict;
          return session('file_upload', args);
        };
        const reply = await attempt(() => upload());
        if (!reply) break; // the rest are not tried; the message says why
        outcomes.append(outcomeLine(file.name, reply, upload));
      }
      await relist(before);
    });
    return el('label', { class: 'upload' }, 'Upload files here: ', input);
  }

  // Sources are paths on this computer, one a line; each is its own import, so that each outcome
  // and each question of a taken name belongs to one source.
  function importForm() {
    const sources = el('textarea', { name: 'sources', rows: 2, 'aria-label': 'Paths to import', placeholder: 'Files or folders on this computer to copy here, one a line' });
    const form = el('form', { class: 'import-entries row' }, sources, el('button', { type: 'submit' }, 'Import'));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const texts = sources.value.split('\n').map((line) => line.replace(/\r$/, '')).filter((line) => line.trim() !== '');
      if (!listing || texts.length === 0) return;
      const dir = listing.path;
      const before = picked();
      fill(outcomes);
      let all = true;
      for (const source of texts) {
        const copy = async (on_conflict) => {
          const args = { id, dir, sources: [source] };
          if (on_conflict) args.on_conflict = on_conflict;
          const reply = await session('file_import', args);
          return reply.done[0] ?? null;
        };
        const reply = await attempt(() => copy());
        if (reply === undefined) {
          all = false;
          break;
        }
        // A source without a name of its own is passed over by the app.
        if (reply !== null) outcomes.append(outcomeLine(source, reply, copy));
      }
      if (all) sources.value = '';
      await relist(before);
    });
    return form;
  }

  box.addEventListener('toggle', () => {
    if (box.open) list(where);
  });
  return { box, refresh };
}
