// The Sessions page's permissions overview: the grading mode, what grading learned per project
// folder (each learned signature can be revoked), the counts per grade of the grade log and the
// latest graded calls.
import { el, fill, withErrorLine } from '../dom.js';
import { localTime, wordFor } from './widgets.js';

function table(cls, headers, rows) {
  return el('table', { class: cls },
    el('thead', {}, el('tr', {}, headers.map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, rows));
}

function orNone(value) {
  return value === null || value === undefined ? '—' : value;
}

// `session(name, args)` runs a session command; `folder()` is the chosen session's folder, or
// null, whose learned signatures are shown first.
export function permissionsSection(session, folder) {
  const message = el('div', { class: 'message' });
  const body = el('div', { class: 'permissions-body' });
  const box = el('details', { id: 'session-permissions', class: 'sessions-more' },
    el('summary', {}, 'Permissions'),
    el('button', { type: 'button', class: 'refresh', onclick: () => load() }, 'Refresh'), message, body);

  function trustTable(project, records) {
    const signatures = Object.keys(records);
    if (signatures.length === 0) return el('p', { class: 'empty' }, 'Nothing learned.');
    return table('trust', ['Signature', 'Approvals', 'Denials', 'Last approved', 'Always', ''],
      signatures.map((signature) => {
        const r = records[signature];
        return el('tr', { dataset: { signature } },
          el('td', { class: 'signature' }, signature), el('td', {}, r.approvals), el('td', {}, r.denials),
          el('td', {}, r.last_approved_at === null ? '—' : localTime(r.last_approved_at)), el('td', {}, r.always ? 'yes' : 'no'),
          el('td', {}, el('button', { type: 'button', class: 'revoke', onclick: () => revoke(project, signature) }, 'Revoke')));
      }));
  }

  function statsTable(stats) {
    const grades = Object.keys(stats);
    if (grades.length === 0) return el('p', { class: 'empty' }, 'No graded calls yet.');
    return table('grade-stats', ['Grade', 'Answered', 'Would save', 'False allows', 'Auto-allowed'],
      grades.map((grade) => {
        const s = stats[grade];
        return el('tr', { dataset: { grade } }, el('th', { scope: 'row' }, grade), el('td', {}, s.answered),
          el('td', {}, s.would_save), el('td', {}, s.false_allows), el('td', {}, s.auto_allowed));
      }));
  }

  function recentTable(recent) {
    if (recent.length === 0) return el('p', { class: 'empty' }, 'No graded calls yet.');
    return table('recent-grades', ['Time', 'Tool', 'Signature', 'Grade', 'Reason', 'Balanced would', 'Without asking', 'Answer', 'Project', 'Session'],
      recent.map((e) => el('tr', {}, el('td', {}, localTime(e.at)), el('td', {}, e.tool), el('td', { class: 'signature' }, e.signature),
        el('td', {}, e.grade), el('td', {}, e.reason), el('td', {}, e.would), el('td', {}, orNone(e.auto)),
        el('td', {}, orNone(e.answer)), el('td', {}, e.project), el('td', {}, e.session))));
  }

  function render(overview, cwd) {
    const projects = Object.keys(overview.projects);
    fill(body,
      el('p', { class: 'grading-mode' }, `Grading mode: ${wordFor(overview.mode)} (set in Settings, under Permission grading)`),
      overview.trusted !== null ? el('section', { class: 'this-folder' },
        el('h4', {}, 'This folder'), el('p', { class: 'meta' }, cwd), trustTable(cwd, overview.trusted)) : null,
      el('h4', {}, 'Learned per folder'),
      projects.length === 0 ? el('p', { class: 'empty' }, 'Nothing learned yet.')
        : projects.map((project) => el('section', { class: 'project', dataset: { project } },
          el('h5', {}, project), trustTable(project, overview.projects[project]))),
      el('h4', {}, 'Grades'), statsTable(overview.stats),
      el('h4', {}, 'Latest graded calls'), recentTable(overview.recent));
  }

  async function load() {
    const cwd = folder();
    const overview = await withErrorLine(message, () => session('permissions', cwd === null ? {} : { cwd }));
    if (overview) render(overview, cwd);
  }

  async function revoke(cwd, signature) {
    if ((await withErrorLine(message, () => session('revoke_trust', { cwd, signature }))) !== undefined) await load();
  }

  box.addEventListener('toggle', () => {
    if (box.open) load();
  });
  return box;
}
