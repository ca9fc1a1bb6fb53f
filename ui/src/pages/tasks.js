// Tasks: goals with their tasks, planning, task changes and attempts, the learned patterns and
// the recorded web test runs; every action is one core operation. Goals fold away; a task's row
// shows its status as a chip, what it waits for and its failed attempts, and keeps its actions
// in a menu that offers only what its state allows. Beside the goals, the patterns and the test
// runs, in a column of their own where the window has room.
import { api } from '../client.js';
import { el, fill, errorLine, shortened, stored, withErrorLine, working, FAILED, TITLE_LIMIT } from '../dom.js';
import { confirmAction } from '../confirm.js';
import { errorToast } from '../toast.js';
import { chip, localTime, plural, rowMenu, wordFor } from './widgets.js';

const TASK_STATUSES = ['todo', 'in_progress', 'blocked', 'done', 'cancelled'];
const GOAL_STATUSES = ['open', 'planned', 'done', 'archived'];
// Tasks whose dependants no longer wait for them, and that take no more attempts.
const SETTLED = new Set(['done', 'cancelled']);
// Who made a goal's plan, by the planner's word for it.
const PLANNERS = {
  local: 'Planned by the local model',
  claude: 'Planned by Claude',
  cache: 'Planned from the plan of an earlier goal like this one',
};
// Goals the user folded or unfolded, by id, for as long as the app runs; the rest are open
// unless done or archived.
const folded = new Map();
// A store's tasks can run to thousands, and every row is a form of its own: the page builds at
// most ROW_BUDGET rows at once, and a goal's further rows CHUNK at a time as the end of its list
// scrolls near. A store that fits the budget is drawn whole, as it always was.
const ROW_BUDGET = 200;
const CHUNK = 50;
// How many rows each goal had built, by id, for as long as the app runs: the page drawn anew after
// a change builds at least as many again, so the rows scrolled through stay where they were.
const built = new Map();
// How far below the page's visible part a list's end is when its next rows are built (the page
// scrolls within its own element, which is the watch's root: a margin on the window would stop at
// the page's edge).
const AHEAD = '1200px';

function select(name, values, current, onchange, label) {
  return el('select', { name, class: 'chip-select', 'aria-label': label, onchange: (e) => onchange(e.target.value) },
    values.map((v) => el('option', { value: v, selected: v === current }, wordFor(v))));
}

function title(text) {
  return stored(text, TITLE_LIMIT);
}

function isOpen(goal) {
  return folded.has(goal.id) ? folded.get(goal.id) : !['done', 'archived'].includes(goal.status);
}

// The tasks this one comes after, by title: it waits while one of them is neither done nor
// cancelled.
function dependencies(task, byId) {
  if (!task.depends_on || task.depends_on.length === 0) return null;
  const before = task.depends_on.map((id) => byId.get(id));
  const waiting = before.some((t) => !t || !SETTLED.has(t.status));
  return el('span', { class: 'depends', dataset: { waiting: String(waiting) } }, waiting ? 'Waits for ' : 'After ',
    before.flatMap((t, i) => [i > 0 ? ', ' : '', el('span', { class: 'dependency' }, t ? title(t.title) : task.depends_on[i])]));
}

// One verdict for a run: its outcome's when it has one, else its status.
function verdict(run) {
  const passed = run.outcome && typeof run.outcome === 'object' ? run.outcome.passed : undefined;
  if (passed === true || passed === false) return passed;
  return { pass: true, fail: false }[run.status] ?? null;
}

function criteriaOf(task) {
  if (!task.criteria || task.criteria.length === 0) return null;
  return el('ul', { class: 'criteria' }, task.criteria.map((c) =>
    el('li', { dataset: { met: c.met === null || c.met === undefined ? 'unknown' : String(c.met) } }, c.text)));
}

function outcomeWord(outcome) {
  return { pass: 'passed', fail: 'failed' }[outcome] ?? outcome;
}

// The failed attempts of a task, as its row shows them: how many, and the latest one's notes;
// red while the latest attempt is a failure. Nothing when none failed.
function failedAttempts(attempts) {
  const failed = attempts.filter((a) => a.outcome === 'fail');
  if (failed.length === 0) return null;
  const latest = attempts[attempts.length - 1];
  const last = failed[failed.length - 1];
  return el('span', { class: 'failed-attempts' },
    chip(plural(failed.length, 'failed attempt'), latest.outcome === 'fail' ? 'bad' : 'warn', { title: `Last failed ${localTime(last.created_at)}` }),
    last.notes ? el('span', { class: 'meta' }, ' “', stored(last.notes, TITLE_LIMIT), '”') : null);
}

export function tasksPage(root) {
  const state = { includeDone: false, includeArchived: false };
  const goalsBox = el('section', { id: 'goals', 'aria-label': 'Goals' });
  const patternsBox = el('section', { id: 'patterns', 'aria-label': 'Patterns' });
  const runsBox = el('section', { id: 'test-runs', 'aria-label': 'Test runs' });

  // A change from a row or a menu, or one that can fail after it was made (an attempt is kept
  // before the model reflects on it): the view is read again either way, and an error is told in
  // a toast, as the row it came from is drawn anew.
  async function change(work) {
    try {
      await work();
    } catch (error) {
      errorToast(error);
    }
    await refresh();
  }

  // A form's action: progress on its button, an error on the line beside it; the view is read
  // again only when the action went through, so what was typed stays for another try.
  async function submit(note, button, work, busyText = null) {
    const done = await withErrorLine(note, () => working(button, work, busyText), FAILED);
    if (done !== FAILED) await refresh();
  }

  // The rename form of a task: the whole title in a field as wide as the row.
  function renameForm(task, note) {
    const input = el('input', { name: 'title', 'aria-label': 'New title of the task' });
    const save = el('button', { type: 'submit', class: 'save-title primary' }, 'Save');
    const form = el('form', { class: 'row rename-form', hidden: true, onsubmit: (e) => {
      e.preventDefault();
      submit(note, save, () => api('update_task', { task_id: task.id, title: input.value }));
    } }, input, save,
    el('button', { type: 'button', class: 'cancel', onclick: () => { form.hidden = true; } }, 'Cancel'));
    const open = () => {
      input.value = shortened(task.title);
      form.hidden = false;
      input.focus();
    };
    return [form, open];
  }

  // Recording an attempt of a task that can still take one: its notes, then passed or failed.
  function attemptForm(task, note) {
    const notes = el('input', { name: 'notes', placeholder: 'Notes on this attempt (optional)', 'aria-label': 'Notes' });
    const record = (result) => (e) => {
      const button = e.currentTarget;
      change(() => working(button, () => api('complete_task', { task_id: task.id, result, notes: notes.value })));
    };
    const form = el('form', { class: 'row attempt-form', hidden: true, onsubmit: (e) => e.preventDefault() }, notes,
      el('button', { type: 'button', class: 'pass primary', onclick: record('pass') }, 'Passed'),
      el('button', { type: 'button', class: 'fail', onclick: record('fail') }, 'Failed'),
      el('button', { type: 'button', class: 'cancel', onclick: () => { form.hidden = true; } }, 'Cancel'));
    const open = () => {
      form.hidden = false;
      notes.focus();
    };
    return [form, open];
  }

  function taskRow(task, byId) {
    const history = el('div', { class: 'history wide' });
    const note = el('div', { class: 'note-line wide' });
    const facts = el('div', { class: 'task-facts' }, dependencies(task, byId));
    const [renaming, rename] = renameForm(task, note);
    const [attempting, attempt] = SETTLED.has(task.status) ? [null, null] : attemptForm(task, note);
    const showHistory = async () => {
      try {
        const { attempts } = await api('task_history', { task_id: task.id });
        fill(history, attempts.length === 0 ? el('p', { class: 'empty' }, 'No attempts yet.') :
          el('ol', {}, attempts.map((a) => el('li', { class: 'attempt', dataset: { outcome: a.outcome } },
            `${localTime(a.created_at)} · ${outcomeWord(a.outcome)}`, a.notes ? [' — ', stored(a.notes)] : null))));
      } catch (error) {
        fill(history, errorLine(error));
      }
    };
    const row = el('li', { class: 'task', dataset: { id: task.id, status: task.status } },
      el('span', { class: 'status' },
        select('status', TASK_STATUSES, task.status, (status) => change(() => api('set_status', { task_id: task.id, status })), 'Status')),
      el('div', { class: 'body' },
        el('span', { class: 'title' }, title(task.title)),
        facts,
        task.description ? el('p', { class: 'description' }, stored(task.description)) : null,
        criteriaOf(task)),
      rowMenu('Actions of this task', [
        attempt ? ['Record an attempt…', attempt, { class: 'record' }] : null,
        ['History', showHistory, { class: 'show-history' }],
        ['Rename…', rename, { class: 'rename' }],
      ]),
      attempting ? el('div', { class: 'wide' }, attempting) : null,
      el('div', { class: 'wide' }, renaming),
      note,
      history);
    row.attempts = (attempts) => { const shown = failedAttempts(attempts); if (shown) facts.append(shown); };
    return row;
  }

  // Each shown task's failed attempts, asked for once the rows are on the page.
  function showAttempts(rows) {
    for (const row of rows)
      api('task_history', { task_id: row.dataset.id }).then(({ attempts }) => row.attempts(attempts), () => {});
  }

  // The rows the page may still build at once in this drawing (see ROW_BUDGET); and the watcher
  // of the lists' ends, which builds their next rows.
  let budget = ROW_BUDGET;
  let watcher = null;

  function goalCard({ goal, tasks }) {
    const note = el('div', { class: 'note-line' });
    const newTask = el('input', { name: 'task-title', placeholder: 'New task', 'aria-label': 'New task title' });
    const addTask = el('button', { type: 'button', class: 'add-task' }, 'Add task');
    addTask.addEventListener('click', () => newTask.value.trim() &&
      submit(note, addTask, () => api('add_task', { goal_id: goal.id, title: newTask.value })));
    // Only a goal without tasks can be planned: the planner makes a goal's first plan.
    const plan = tasks.length > 0 ? null : el('button', { type: 'button', class: 'plan primary' }, 'Plan');
    plan?.addEventListener('click', () => submit(note, plan, async () => {
      fill(note, el('p', { class: 'busy' }, 'Asking the model for a plan; this can take a minute or two.'));
      await api('plan_goal', { goal_id: goal.id });
    }, 'Planning…'));
    const byId = new Map(tasks.map((t) => [t.id, t]));
    const done = tasks.filter((t) => t.status === 'done').length;
    const card = el('article', { class: 'goal', dataset: { id: goal.id, status: goal.status, open: isOpen(goal) ? '1' : '0' } });
    // The rows built so far, in the order of the tasks; the rest wait behind `more`, the line at
    // the list's end that says how many are still to come.
    const rows = [];
    const list = el('ol', { class: 'tasks' });
    const more = el('li', { class: 'more meta' });
    const toggle = el('button', { type: 'button', class: 'toggle', 'aria-expanded': String(isOpen(goal)), 'aria-label': 'Show the tasks', title: 'Show or hide the tasks' });
    let asked = false;
    const build = (count) => {
      const made = tasks.slice(rows.length, rows.length + count).map((t) => taskRow(t, byId));
      rows.push(...made);
      more.before(...made);
      built.set(goal.id, Math.max(built.get(goal.id) ?? 0, rows.length));
      if (asked) showAttempts(made);
      const left = tasks.length - rows.length;
      if (left > 0) {
        more.textContent = `${plural(left, 'more task')}…`;
      } else {
        watcher?.unobserve(more);
        more.remove();
      }
    };
    // Observed afresh after each build: a list's end still near the window after one chunk (short
    // rows, a tall window) is reported again and builds the next, where a kept watch would wait
    // for a scroll.
    more.buildNext = () => {
      build(CHUNK);
      if (!more.isConnected) return;
      watcher.unobserve(more);
      watcher.observe(more);
    };
    list.append(more);
    const first = Math.min(tasks.length, Math.max(budget, built.get(goal.id) ?? 0));
    budget = Math.max(0, budget - first);
    build(first);
    if (rows.length < tasks.length) {
      watcher ??= new IntersectionObserver((seen) => {
        for (const entry of seen) if (entry.isIntersecting) entry.target.buildNext();
      }, { root, rootMargin: `0px 0px ${AHEAD} 0px` });
      watcher.observe(more);
    }
    const setOpen = (open) => {
      card.dataset.open = open ? '1' : '0';
      toggle.setAttribute('aria-expanded', String(open));
      if (open && !asked) {
        asked = true;
        showAttempts(rows);
      }
    };
    toggle.addEventListener('click', () => {
      const open = card.dataset.open !== '1';
      folded.set(goal.id, open);
      setOpen(open);
    });
    card.append(
      el('div', { class: 'goal-head' }, toggle,
        el('h3', { class: 'title' }, title(goal.title)),
        tasks.length ? chip(`${done} of ${plural(tasks.length, 'task')} done`, done === tasks.length ? 'ok' : 'muted', { class: 'chip progress' }) : null,
        select('goal-status', GOAL_STATUSES, goal.status, (status) => change(() => api('set_goal_status', { goal_id: goal.id, status })), 'Status of the goal')),
      el('div', { class: 'goal-body' },
        goal.description ? el('p', { class: 'description' }, stored(goal.description)) : null,
        goal.planned_by ? el('p', { class: 'planned-by' }, PLANNERS[goal.planned_by] ?? `Planned by ${goal.planned_by}`) : null,
        el('div', { class: 'row actions' }, plan, newTask, addTask),
        note,
        tasks.length ? list : el('p', { class: 'empty' }, 'No tasks yet: plan the goal, or add its tasks by hand.')));
    setOpen(isOpen(goal));
    return card;
  }

  function patternRow(p) {
    const note = el('div', { class: 'note-line' });
    const guidance = el('textarea', { name: 'guidance', 'aria-label': 'Guidance' }, p.guidance);
    const run = (button, work) => submit(note, button, work);
    const button = (cls, label, work) => el('button', { type: 'button', class: cls, onclick: (e) => run(e.currentTarget, work) }, label);
    const remove = async (e) => {
      const control = e.currentTarget;
      const sure = await confirmAction({
        title: 'Delete this pattern?',
        goes: ['The pattern “', stored(p.trigger, TITLE_LIMIT), '” and its guidance: agents are no longer given it.'],
        stays: 'Your goals, tasks and their attempts, and everything the memory has learned.',
        confirm: 'Delete pattern',
      });
      if (sure) run(control, () => api('pattern_action', { id: p.id, action: 'delete' }));
    };
    const scope = wordFor(p.scope);
    return el('li', { class: 'pattern', dataset: { id: p.id, status: p.status } },
      el('p', { class: 'trigger' }, stored(p.trigger)),
      guidance,
      el('p', { class: 'meta row' }, chip(wordFor(p.status), { approved: 'ok', rejected: 'bad' }[p.status] ?? 'muted'),
        el('span', {}, p.scope_value ? [scope, ' ', stored(p.scope_value)] : `${scope} scope`, ` · used ${plural(p.uses, 'time')}`)),
      el('div', { class: 'row actions' },
        button('save primary', 'Save and approve', () => api('edit_pattern', { id: p.id, guidance: guidance.value })),
        p.status !== 'approved' ? button('approve', 'Approve', () => api('pattern_action', { id: p.id, action: 'approve' })) : null,
        p.status !== 'rejected' ? button('reject', 'Reject', () => api('pattern_action', { id: p.id, action: 'reject' })) : null,
        el('button', { type: 'button', class: 'delete danger', onclick: remove }, 'Delete')),
      note);
  }

  function runRow(run) {
    const passed = verdict(run);
    return el('li', { class: 'run', dataset: { id: run.id, status: run.status } },
      el('span', { class: 'name' }, title(run.name || run.url)),
      el('span', { class: 'verdict' }, passed === null ? chip(wordFor(run.status)) : chip(passed ? 'Passed' : 'Failed', passed ? 'ok' : 'bad')),
      el('span', { class: 'when' }, localTime(run.created_at)));
  }

  async function refresh() {
    try {
      const [{ goals }, { patterns }, { runs }] = await Promise.all([
        api('goals', { include_done: state.includeDone, include_archived: state.includeArchived }),
        api('patterns', { statuses: ['pending', 'approved', 'rejected'] }),
        api('test_runs', { count: 20 }),
      ]);
      // A new drawing: the rows of the one before are gone, and so are their lists' ends.
      watcher?.disconnect();
      watcher = null;
      budget = ROW_BUDGET;
      fill(goalsBox, goals.length === 0 ? el('p', { class: 'empty' }, 'No goals yet.') : goals.map(goalCard));
      fill(patternsBox, el('div', { class: 'section-head' }, el('h3', {}, 'Patterns'), patterns.length ? chip(String(patterns.length)) : null),
        patterns.length === 0 ? el('p', { class: 'empty' }, 'No patterns yet.') : el('ul', { class: 'patterns' }, patterns.map(patternRow)));
      fill(runsBox, el('div', { class: 'section-head' }, el('h3', {}, 'Test runs'), runs.length ? chip(String(runs.length)) : null),
        runs.length === 0 ? el('p', { class: 'empty' }, 'No test runs yet.') : el('ul', { class: 'runs' }, runs.map(runRow)));
      root.dataset.loaded = '1';
    } catch (error) {
      fill(goalsBox, errorLine(error));
    }
  }

  const goalNote = el('div', { class: 'note-line' });
  const goalText = el('textarea', { id: 'goal-text', name: 'text', placeholder: 'A new goal: its title on the first line, details below', 'aria-label': 'New goal' });
  const addGoalButton = el('button', { type: 'submit', class: 'primary' }, 'Add goal');
  const addGoal = el('form', { id: 'add-goal', class: 'card', onsubmit: (e) => {
    e.preventDefault();
    if (!goalText.value.trim()) return;
    submit(goalNote, addGoalButton, async () => {
      await api('add_goal', { text: goalText.value });
      goalText.value = '';
    });
  } }, goalText, addGoalButton);
  const filters = el('div', { class: 'row filters' },
    el('label', {}, el('input', { type: 'checkbox', name: 'include-done', onchange: (e) => { state.includeDone = e.target.checked; refresh(); } }), ' Done goals'),
    el('label', {}, el('input', { type: 'checkbox', name: 'include-archived', onchange: (e) => { state.includeArchived = e.target.checked; refresh(); } }), ' Archived goals'));

  fill(root, el('div', { class: 'page-head' }, el('h2', { class: 'page-title' }, 'Tasks'), filters),
    el('div', { class: 'columns' },
      el('div', { class: 'main' }, addGoal, goalNote, goalsBox),
      el('div', { class: 'side' }, patternsBox, runsBox)));
  return refresh();
}
