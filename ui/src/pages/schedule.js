// Schedule: coding-agent runs asked for in advance (once, daily or on weekdays), their list with
// where each stands, cancelling one, and the runner's settings. The app checks every value; the
// page sends what was typed and shows the app's refusal as it comes.
import { invoke } from '../client.js';
import { el, fill, errorLine, stored, withErrorLine, working } from '../dom.js';
import { errorToast } from '../toast.js';
import { chip, field, localTime, plural } from './widgets.js';

const REPEATS = [['once', 'Once'], ['daily', 'Every day'], ['weekdays', 'Weekdays']];
const STATES = { pending: ['Waiting', 'muted'], running: ['Running', 'ok'], done: ['Done', 'ok'], failed: ['Failed', 'bad'] };

// A local date and time as typed ("2030-01-31T09:00") as an instant in UTC; what cannot be read
// goes to the app unchanged, so that its own reason is shown.
function startInstant(text) {
  const typed = text.trim();
  if (!typed) return null;
  const at = new Date(typed);
  if (Number.isNaN(at.getTime())) return typed;
  return at.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// A number field's whole number; other text goes to the app, which names the field it refuses.
function whole(input) {
  const n = Number(input.value.trim());
  return input.value.trim() !== '' && Number.isFinite(n) ? n : input.value;
}

function optionalHour(input) {
  return input.value.trim() === '' ? null : whole(input);
}

function nextRun(item) {
  if (item.state !== 'pending' && item.state !== 'running') return '—';
  if (item.start_at === null || item.start_at === undefined) return 'as soon as possible';
  return localTime(item.start_at);
}

function repeatText(item) {
  const name = (REPEATS.find(([value]) => value === item.repeat) || [item.repeat, item.repeat])[1];
  return item.time_of_day ? `${name} at ${item.time_of_day}` : name;
}

export function schedulePage(root) {
  const list = el('ul', { id: 'schedules', class: 'schedules', 'aria-label': 'Scheduled runs' });
  const settingsBox = el('section', { id: 'schedule-settings', class: 'card', 'aria-label': 'Schedule settings' });
  let items = [];

  function item(s) {
    const cancel = s.state === 'done' ? null : el('button', { type: 'button', class: 'cancel', onclick: async () => {
      try {
        const after = await working(cancel, () => invoke('schedule_cancel', { id: s.id }));
        items = items.map((i) => (i.id === after.id ? after : i));
        renderList();
      } catch (error) {
        errorToast(error);
      }
    } }, 'Cancel');
    const [word, tone] = STATES[s.state] ?? [s.state, 'muted'];
    return el('li', { class: 'schedule', dataset: { id: s.id, state: s.state } },
      el('div', { class: 'head' }, chip(word, tone, { class: 'chip state' }), el('span', { class: 'prompt' }, stored(s.prompt)), cancel),
      el('p', { class: 'meta' },
        el('span', { class: 'repeat' }, repeatText(s)), ' · next run ', el('span', { class: 'next-run' }, nextRun(s)),
        ' · ', el('span', { class: 'runs' }, plural(s.runs, 'run')), ' so far · in ', el('span', { class: 'cwd' }, stored(s.cwd))),
      s.note ? el('p', { class: 'note' }, stored(s.note)) : null);
  }

  function renderList() {
    fill(list, items.length === 0 ? el('li', { class: 'empty' }, 'Nothing scheduled.') : items.map(item));
  }

  async function refresh() {
    try {
      items = await invoke('schedule_list');
      renderList();
    } catch (error) {
      fill(list, el('li', {}, errorLine(error)));
    }
  }

  // The add form; its folder and idle minutes start from the settings' defaults.
  const prompt = el('textarea', { name: 'prompt', placeholder: 'What should the agent do?', 'aria-label': 'Prompt' });
  const cwd = el('input', { name: 'cwd', placeholder: 'Folder', 'aria-label': 'Folder' });
  const idle = el('input', { name: 'idleMinutes', type: 'number', min: 1, max: 720, value: 15, 'aria-label': 'Idle minutes' });
  const repeat = el('select', { name: 'repeat', 'aria-label': 'Repeat', onchange: () => showWhen() },
    REPEATS.map(([value, label]) => el('option', { value }, label)));
  const timeOfDay = el('input', { name: 'timeOfDay', placeholder: 'HH:MM', 'aria-label': 'Time of day' });
  const startAt = el('input', { name: 'startAt', type: 'datetime-local', 'aria-label': 'Start time' });
  const timeField = field('At', timeOfDay, 'The time of day, as HH:MM');
  const startField = field('Start', startAt, 'Empty: as soon as possible');
  timeField.classList.add('time-of-day');
  startField.classList.add('start-at');
  function showWhen() {
    timeField.hidden = repeat.value === 'once';
    startField.hidden = repeat.value !== 'once';
  }
  showWhen();
  const addNote = el('div', { class: 'note-line' });
  const addButton = el('button', { type: 'submit', class: 'primary' }, 'Schedule');
  const addForm = el('form', { id: 'add-schedule', class: 'card', onsubmit: async (e) => {
    e.preventDefault();
    const once = repeat.value === 'once';
    const added = await withErrorLine(addNote, () => working(addButton, () => invoke('schedule_add', {
      prompt: prompt.value, cwd: cwd.value, startAt: once ? startInstant(startAt.value) : null,
      idleMinutes: whole(idle), repeat: repeat.value, timeOfDay: once ? null : timeOfDay.value })));
    if (!added) return;
    items = [added, ...items.filter((i) => i.id !== added.id)];
    renderList();
    prompt.value = '';
  } },
  el('h3', {}, 'New run'),
  el('div', { class: 'form-grid' },
    field('Prompt', prompt),
    field('Folder', cwd),
    field('Repeat', repeat),
    timeField, startField,
    field('Close after', el('span', { class: 'inline-fields' }, idle, 'idle minutes'))),
  el('div', { class: 'form-actions' }, addButton), addNote);

  function renderSettings(s) {
    const input = (name, label, attrs = {}) => el('input', { name, 'aria-label': label, ...attrs });
    const enabled = input('enabled', 'Start scheduled runs', { type: 'checkbox', checked: s.enabled });
    const defaultIdle = input('default_idle_minutes', 'Idle minutes for new runs', { type: 'number', value: s.default_idle_minutes });
    const defaultFolder = input('default_folder', 'Folder for new runs', { value: s.default_folder });
    const maxRunning = input('max_running', 'Runs at once, at most', { type: 'number', value: s.max_running });
    const from = input('window_from', 'From hour', { type: 'number', min: 0, max: 23, value: s.window_from });
    const to = input('window_to', 'To hour', { type: 'number', min: 0, max: 23, value: s.window_to });
    const saved = el('span', { class: 'saved-note' });
    const save = el('button', { type: 'submit', id: 'save-schedule-settings', class: 'primary' }, 'Save settings');
    fill(settingsBox, el('h3', {}, 'Settings'), el('form', { id: 'schedule-settings-form', onsubmit: async (e) => {
      e.preventDefault();
      const kept = await withErrorLine(saved, () => working(save, () => invoke('schedule_settings_save', { settings: {
        enabled: enabled.checked, default_idle_minutes: whole(defaultIdle), default_folder: defaultFolder.value,
        max_running: whole(maxRunning), window_from: optionalHour(from), window_to: optionalHour(to) } })));
      if (!kept) return;
      renderSettings(kept);
      fill(settingsBox.querySelector('.saved-note'), el('span', { class: 'saved' }, 'Saved.'));
    } },
    el('div', { class: 'form-grid' },
      el('div', { class: 'field switch' }, el('span', { class: 'label' }),
        el('span', { class: 'control' }, el('label', { class: 'switch' }, enabled, ' Start scheduled runs'))),
      field('Idle minutes', defaultIdle, 'For new runs'),
      field('Folder', defaultFolder, 'For new runs'),
      field('At once', maxRunning, 'Runs at the same time, at most'),
      field('Hours', el('span', { class: 'inline-fields' }, 'from', from, 'to', to), 'Runs start only in these hours; both empty: any hour')),
    el('div', { class: 'form-actions' }, save, saved)));
  }

  async function loadSettings() {
    try {
      const s = await invoke('schedule_settings');
      if (s.default_folder && !cwd.value) cwd.value = s.default_folder;
      idle.value = s.default_idle_minutes;
      renderSettings(s);
    } catch (error) {
      fill(settingsBox, errorLine(error));
    }
  }

  const refreshButton = el('button', { type: 'button', id: 'refresh-schedules', onclick: () => working(refreshButton, refresh) }, 'Refresh');
  fill(root, el('h2', { class: 'page-title' }, 'Schedule'),
    el('div', { class: 'columns' },
      el('div', { class: 'main' }, el('div', { class: 'section-head' }, el('h3', {}, 'Scheduled runs'), refreshButton), list),
      el('div', { class: 'side' }, addForm, settingsBox)));
  return Promise.all([loadSettings(), refresh()]).then(() => { root.dataset.loaded = '1'; });
}
