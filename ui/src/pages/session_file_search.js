// The search of the files a session touched: by name, or through their contents line by line,
// as plain text or a regular expression, with or without letter case. A hit opens its file.
import { el, fill, withErrorLine } from '../dom.js';
import { plural } from './widgets.js';

// A content hit: where it is and its line's excerpt with the match marked. `start` and `len`
// count UTF-16 units, as the page's strings do.
function contentHit(hit) {
  const end = hit.start + hit.len;
  return [el('span', { class: 'where' }, `${hit.display}:${hit.line}`),
    el('code', { class: 'excerpt' }, hit.text.slice(0, hit.start), el('mark', {}, hit.text.slice(hit.start, end)), hit.text.slice(end))];
}

// The search of session `id`; `session(name, args)` runs a session command and `openFile(path)`
// shows a file in the editor. Returns its element.
export function fileSearch(session, id, openFile) {
  const query = el('input', { name: 'query', type: 'search', 'aria-label': 'Search the files', placeholder: 'Search the files the session touched' });
  const flag = (name, label) => el('label', {}, el('input', { type: 'checkbox', name }), ` ${label}`);
  const form = el('form', { class: 'file-search row' }, query,
    flag('contents', 'In their text'), flag('case', 'Match case'), flag('regex', 'Regular expression'),
    el('button', { type: 'submit' }, 'Search'));
  const message = el('div', { class: 'message' });
  const summary = el('p', { class: 'meta file-search-summary' });
  const hits = el('ul', { class: 'file-hits' });
  const box = el('div', { class: 'session-search' }, form, message, summary, hits);

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const args = { id, query: query.value, contents: form.elements.contents.checked,
      case: form.elements.case.checked, regex: form.elements.regex.checked };
    fill(summary);
    fill(hits);
    const reply = await withErrorLine(message, () => session('file_search', args));
    if (!reply) return;
    fill(summary, args.contents ? `${plural(reply.hits.length, 'match', 'matches')} in ${plural(reply.files, 'file', 'files')}`
      : plural(reply.files, 'file', 'files'), reply.truncated ? ' · stopped early, there may be more' : '');
    fill(hits, reply.hits.length === 0 ? el('li', { class: 'empty' }, 'Nothing found.') : reply.hits.map((hit) =>
      el('li', { class: 'file-hit', dataset: { path: hit.path } },
        el('button', { type: 'button', class: 'name', onclick: () => openFile(hit.path) },
          hit.line === null ? hit.display : contentHit(hit)))));
  });
  return box;
}
