// Tasks: goals with their tasks, planning, task changes and attempts, the learned patterns and
// the recorded web test runs; every action is one core operation.
import { api } from '../client.js';
import { el, fill, errorLine, shortened, TITLE_LIMIT } from '../dom.js';
import { localTime, wordFor } from './widgets.js';

const TASK_STATUSES = ['todo', 'in_progress', 'blocked', 'done', 'cancelled'];
const GOAL_STATUSES = ['open', 'planned', 'done', 'archived'];
// Tasks whose dependants no longer wait for them.
const SETTLED = new Set(['done', 'cancelled']);

function select(name, values, current, onchange, label) {
  return el('select', { name, 'aria-label': label, onchange: (e) => onchange(e.target.value) },
    values.map((v) => el('option', { value: v, selected: v === current }, wordFor(v))));
}

function title(text) {
  return shortened(text, TITLE_LIMIT);
}

// The tasks this one comes after, by title: it waits while one of them is neither done nor
// cancelled.
function dependencies(task, byId) {
  if (!task.depends_on || task.depends_on.length === 0) return null;
  const before = task.depends_on.map((id) => byId.get(id));
  const waiting = before.some((t) => !t || !SETTLED.has(t.status));
  return el('p', { class: 'depends', dataset: { waiting: String(waiting) } }, waiting ? 'Waits for ' : 'After ',
    before.flatMap((t, i) => [i > 0 ? ', ' : '', el('span', { class: 'dependency' }, t ? title(t.title) : task.depends_on[i])]));
}

// One verdict for a run: its outcome's when it has one, else its status.
function verdict(run) {
  const passed = run.outcome && typeof run.outcome === 'object' ? run.outcome.passed : undefined;
  if (passed === true || passed === false) return passed ? 'Passed' : 'Failed';
  return { pass: 'Passed', fail: 'Failed' }[run.status] ?? wordFor(run.status);
}

function criteriaOf(task) {
  if (!task.criteria || task.criteria.length === 0) return null;
  return el('ul', { class: 'criteria' }, task.criteria.map((c) =>
    el('li', { dataset: { met: c.met === null || c.met === undefined ? 'unknown' : String(c.met) } }, c.text)));
}

export function tasksPage(root) {
  const state = { includeDone: false, includeArchived: false };
  const message = el('div', { class: 'message' });
  const goalsBox = el('section', { id: 'goals', 'aria-label': 'Goals' });
  const patternsBox = el('section', { id: 'patterns', 'aria-label': 'Patterns' });
  const runsBox = el('section', { id: 'test-runs', 'aria-label': 'Test runs' });

  // Runs one operation; its failure is shown and the view reloaded either way.
  async function act(work) {
    fill(message);
    try {
      await work();
      fill(message);
    } catch (error) {
      fill(message, errorLine(error));
    }
    await refresh();
  }

  // The Rename button, and the form it opens in its place: the whole title in a field as wide as
  // the row.
  function renameForm(task) {
    const input = el('input', { name: 'title', 'aria-label': 'New title of the task' });
    const form = el('form', { class: 'row rename-form', hidden: true, onsubmit: (e) => {
      e.preventDefault();
      act(() => api('update_task', { task_id: task.id, title: input.value }));
    } }, input, el('button', { type: 'submit', class: 'save-title' }, 'Save'),
    el('button', { type: 'button', class: 'cancel', onclick: () => { form.hidden = true; start.hidden = false; } }, 'Cancel'));
    const start = el('button', { type: 'button', class: 'rename', onclick: () => {
      input.value = shortened(task.title);
      form.hidden = false;
      start.hidden = true;
      input.focus();
    } }, 'Rename');
    return [start, form];
  }

  function taskRow(task, byId) {
    const history = el('div', { class: 'history' });
    const notes = el('input', { name: 'notes', placeholder: 'Notes on this attempt', 'aria-label': 'Notes' });
    const [rename, renaming] = renameForm(task);
    return el('li', { class: 'task', dataset: { id: task.id, status: task.status } },
      el('div', { class: 'row' },
        el('span', { class: 'title' }, title(task.title)),
        select('status', TASK_STATUSES, task.status, (status) => act(() => api('set_status', { task_id: task.id, status })), 'Status')),
      dependencies(task, byId),
      task.description ? el('p', { class: 'description' }, task.description) : null,
      criteriaOf(task),
      el('div', { class: 'row actions' },
        notes,
        el('button', { type: 'button', class: 'pass', onclick: () => act(() => api('complete_task', { task_id: task.id, result: 'pass', notes: notes.value })) }, 'Passed'),
        el('button', { type: 'button', class: 'fail', onclick: () => act(() => api('complete_task', { task_id: task.id, result: 'fail', notes: notes.value })) }, 'Failed'),
        el('button', { type: 'button', class: 'show-history', onclick: async () => {
          try {
            const { attempts } = await api('task_history', { task_id: task.id });
            fill(history, attempts.length === 0 ? el('p', {}, 'No attempts yet.') :
              el('ol', {}, attempts.map((a) => el('li', { class: 'attempt', dataset: { outcome: a.outcome } },
                `${localTime(a.created_at)} · ${a.outcome === 'pass' ? 'passed' : a.outcome === 'fail' ? 'failed' : a.outcome}`,
                a.notes ? ` — ${a.notes}` : ''))));
          } catch (error) {
            fill(history, errorLine(error));
          }
        } }, 'History'),
        rename),
      renaming,
      history);
  }

  function goalCard({ goal, tasks }) {
    const newTask = el('input', { name: 'task-title', placeholder: 'New task', 'aria-label': 'New task title' });
    const byId = new Map(tasks.map((t) => [t.id, t]));
    return el('article', { class: 'goal', dataset: { id: goal.id, status: goal.status } },
      el('div', { class: 'row' },
        el('h3', { class: 'title' }, title(goal.title)),
        select('goal-status', GOAL_STATUSES, goal.status, (status) => act(() => api('set_goal_status', { goal_id: goal.id, status })), 'Status')),
      goal.description ? el('p', { class: 'description' }, goal.description) : null,
      goal.planned_by ? el('p', { class: 'planned-by' }, `Planned by ${goal.planned_by}`) : null,
      el('div', { class: 'row actions' },
        el('button', { type: 'button', class: 'plan', disabled: tasks.length > 0, onclick: () => act(async () => {
          fill(message, el('p', { class: 'busy' }, 'Planning…'));
          await api('plan_goal', { goal_id: goal.id });
        }) }, 'Plan'),
        newTask,
        el('button', { type: 'button', class: 'add-task', onclick: () => newTask.value.trim() && act(() => api('add_task', { goal_id: goal.id, title: newTask.value })) }, 'Add task')),
      el('ol', { class: 'tasks' }, tasks.map((t) => taskRow(t, byId))));
  }

  function patternRow(p) {
    const guidance = el('textarea', { name: 'guidance', 'aria-label': 'Guidance' }, p.guidance);
    return el('li', { class: 'pattern', dataset: { id: p.id, status: p.status } },
      el('p', { class: 'trigger' }, p.trigger),
      guidance,
      el('p', { class: 'meta' }, `${wordFor(p.status)} · ${p.scope}${p.scope_value ? ` ${p.scope_value}` : ''} · used ${p.uses}`),
      el('div', { class: 'row actions' },
        el('button', { type: 'button', class: 'save', onclick: () => act(() => api('edit_pattern', { id: p.id, guidance: guidance.value })) }, 'Save and approve'),
        p.status !== 'approved' ? el('button', { type: 'button', class: 'approve', onclick: () => act(() => api('pattern_action', { id: p.id, action: 'approve' })) }, 'Approve') : null,
        p.status !== 'rejected' ? el('button', { type: 'button', class: 'reject', onclick: () => act(() => api('pattern_action', { id: p.id, action: 'reject' })) }, 'Reject') : null,
        el('button', { type: 'button', class: 'delete', onclick: () => act(() => api('pattern_action', { id: p.id, action: 'delete' })) }, 'Delete')));
  }

  function runRow(run) {
    return el('li', { class: 'run', dataset: { id: run.id, status: run.status } },
      el('span', { class: 'name' }, title(run.name || run.url)),
      ' · ', el('span', { class: 'verdict' }, verdict(run)),
      ' · ', el('span', { class: 'when' }, localTime(run.created_at)));
  }

  async function refresh() {
    try {
      const [{ goals }, { patterns }, { runs }] = await Promise.all([
        api('goals', { include_done: state.includeDone, include_archived: state.includeArchived }),
        api('patterns', { statuses: ['pending', 'approved', 'rejected'] }),
        api('test_runs', { count: 20 }),
      ]);
      fill(goalsBox, el('h2', {}, 'Goals'), goals.length === 0 ? el('p', { class: 'empty' }, 'No goals yet.') : goals.map(goalCard));
      fill(patternsBox, el('h2', {}, 'Patterns'), patterns.length === 0 ? el('p', { class: 'empty' }, 'No patterns yet.') : el('ul', { class: 'patterns' }, patterns.map(patternRow)));
      fill(runsBox, el('h2', {}, 'Test runs'), runs.length === 0 ? el('p', { class: 'empty' }, 'No test runs yet.') : el('ul', { class: 'runs' }, runs.map(runRow)));
      root.dataset.loaded = '1';
    } catch (error) {
      fill(goalsBox, errorLine(error));
    }
  }

  const goalText = el('textarea', { id: 'goal-text', name: 'text', placeholder: 'A goal: its title on the first line, details below', 'aria-label': 'New goal' });
  const addGoal = el('form', { id: 'add-goal', onsubmit: (e) => {
    e.preventDefault();
    if (!goalText.value.trim()) return;
    act(async () => {
      await api('add_goal', { text: goalText.value });
      goalText.value = '';
    });
  } }, goalText, el('button', { type: 'submit' }, 'Add goal'));
  const filters = el('div', { class: 'row filters' },
    el('label', {}, el('input', { type: 'checkbox', name: 'include-done', onchange: (e) => { state.includeDone = e.target.checked; refresh(); } }), ' Done goals'),
    el('label', {}, el('input', { type: 'checkbox', name: 'include-archived', onchange: (e) => { state.includeArchived = e.target.checked; refresh(); } }), ' Archived goals'));

  fill(root, el('h2', { class: 'page-title' }, 'Tasks'), addGoal, filters, message, goalsBox, patternsBox, runsBox);
  return refresh();
}
