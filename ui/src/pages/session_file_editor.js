// A session's file in a viewer and editor: opened by its path (in the session's folder, or a file
// the session touched), shown as the app read it, and saved with the version it was opened at so
// that a change made on disk meanwhile is not overwritten unasked. When the session's files
// change, the file's version is checked again, so such a change is told before a save.
import { el, fill, withErrorLine } from '../dom.js';

// What a save that was refused for a conflict says, by the app's word for it.
const CONFLICTS = {
  changed: 'The file changed on disk since it was opened.',
  deleted: 'The file was deleted since it was opened.',
  exists: 'A file was made at this path since it was opened.',
};

function contentView(content, view) {
  switch (content.kind) {
    case 'text':
    case 'markdown':
      return [
        el('textarea', { class: 'file-text', 'aria-label': 'File text', spellcheck: 'false', readonly: view.readonly !== null }),
        content.truncated ? el('p', { class: 'meta' }, 'Only the start of the file is shown.') : null,
      ];
    case 'image':
      return el('img', { class: 'file-image', alt: view.display, src: `data:${content.mime};base64,${content.data}` });
    case 'binary':
      return el('p', { class: 'meta' }, `Not text: ${content.size} bytes.`);
    case 'too_large':
      return el('p', { class: 'meta' }, `A picture too large to show: ${content.size} bytes.`);
    default:
      return el('p', { class: 'meta' }, 'The file can\'t be read.');
  }
}

function diffView(diff) {
  if (!diff) return null;
  return el('details', { class: 'file-diff' }, el('summary', {}, `Changes (${diff.source})`),
    el('pre', {}, diff.text), diff.truncated ? el('p', { class: 'meta' }, 'Only the start of the changes is shown.') : null);
}

// The editor of session `id`; `session(name, args)` runs a session command. Returns its element,
// `open(path)`, and `check()`, which tells when the open file changed on disk.
export function fileEditor(session, id) {
  const path = el('input', { name: 'path', 'aria-label': 'File path', placeholder: 'Path in the session\'s folder' });
  const form = el('form', { class: 'open-file row' }, path, el('button', { type: 'submit' }, 'Open'));
  const message = el('div', { class: 'message' });
  const view = el('div', { class: 'file-view' });
  const box = el('div', { class: 'file-editor' }, form, message, view);
  let opened = null; // { path, version, text: the textarea, status: the save's line, null when not editable }

  function render(file) {
    const editable = file.readonly === null && (file.content.kind === 'text' || file.content.kind === 'markdown');
    const status = el('p', { class: 'file-status', role: 'status' });
    fill(view, el('h4', { class: 'file-name' }, file.display,
      file.language !== null ? el('span', { class: 'meta' }, ` ${file.language}`) : null),
    el('p', { class: 'meta file-path' }, file.path),
    file.readonly !== null ? el('p', { class: 'readonly' }, file.readonly) : null,
    contentView(file.content, file),
    editable ? el('div', { class: 'row' },
      el('button', { type: 'button', class: 'save', onclick: () => save(false) }, 'Save'), status) : null,
    diffView(file.diff));
    const text = view.querySelector('.file-text');
    if (text) text.value = file.content.text;
    view.dataset.path = file.path;
    opened = { path: file.path, version: file.version, text, status: editable ? status : null };
  }

  async function open(where) {
    const file = await withErrorLine(message, () => session('file_view', { id, path: where }));
    if (!file) return;
    render(file);
  }

  async function save(force) {
    const at = opened;
    const args = { id, path: at.path, text: at.text.value };
    if (at.version !== null) args.base = at.version;
    if (force) args.force = true;
    fill(at.status);
    const reply = await withErrorLine(message, () => session('file_save', args));
    if (!reply || opened !== at) return;
    if (reply.saved) {
      at.version = reply.version;
      fill(at.status, 'Saved.');
      return;
    }
    // The version opened stays the base: a plain save again is refused again.
    fill(at.status, CONFLICTS[reply.conflict] ?? reply.conflict, ' ',
      el('button', { type: 'button', class: 'force', onclick: () => save(true) }, 'Save anyway'), ' ',
      el('button', { type: 'button', class: 'reload', onclick: () => open(at.path) }, 'Reload'));
  }

  async function check() {
    const at = opened;
    if (!at || !at.status) return;
    const reply = await session('file_version', { id, path: at.path }).catch(() => null);
    // A save of ours that ended meanwhile moved the version on: only another change is told.
    if (!reply || opened !== at || reply.version === at.version) return;
    fill(at.status, 'The file changed on disk since it was opened.', ' ',
      el('button', { type: 'button', class: 'reload', onclick: () => open(at.path) }, 'Reload'));
  }

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (path.value.trim()) open(path.value);
  });
  return { box, open, check };
}
