// Schedule: coding-agent runs asked for in advance (once, daily or on weekdays), their list with
// where each stands, cancelling one, and the runner's settings. The app checks every value; the
// page sends what was typed and shows the app's refusal as it comes.
import { invoke } from '../client.js';
import { el, fill, errorLine } from '../dom.js';
import { localTime } from './widgets.js';

const REPEATS = [['once', 'Once'], ['daily', 'Every day'], ['weekdays', 'Weekdays']];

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
  const message = el('div', { class: 'message' });
  const list = el('ul', { id: 'schedules', class: 'schedules', 'aria-label': 'Scheduled runs' });
  const settingsBox = el('section', { id: 'schedule-settings', 'aria-label': 'Schedule settings' });
  let items = [];

  function item(s) {
    const cancel = s.state === 'done' ? null : el('button', { type: 'button', class: 'cancel', onclick: async () => {
      fill(message);
      cancel.disabled = true;
      try {
        const after = await invoke('schedule_cancel', { id: s.id });
        items = items.map((i) => (i.id === after.id ? after : i));
        renderList();
      } catch (error) {
        cancel.disabled = false;
        fill(message, errorLine(error));
      }
    } }, 'Cancel');
    return el('li', { class: 'schedule', dataset: { id: s.id, state: s.state } },
      el('div', { class: 'row' }, el('span', { class: 'state' }, s.state), el('span', { class: 'prompt' }, s.prompt), cancel),
      el('p', { class: 'meta' },
        el('span', { class: 'repeat' }, repeatText(s)), ' · next run ', el('span', { class: 'next-run' }, nextRun(s)),
        ' · runs ', el('span', { class: 'runs' }, String(s.runs)), ' · in ', el('span', { class: 'cwd' }, s.cwd)),
      s.note ? el('p', { class: 'note' }, s.note) : null);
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
  const timeField = el('label', { class: 'field time-of-day' }, 'At (time of day) ', timeOfDay);
  const startField = el('label', { class: 'field start-at' }, 'Start (empty: as soon as possible) ', startAt);
  function showWhen() {
    timeField.hidden = repeat.value === 'once';
    startField.hidden = repeat.value !== 'once';
  }
  showWhen();
  const addForm = el('form', { id: 'add-schedule', onsubmit: async (e) => {
    e.preventDefault();
    fill(message);
    const once = repeat.value === 'once';
    try {
      const added = await invoke('schedule_add', {
        prompt: prompt.value, cwd: cwd.value, startAt: once ? startInstant(startAt.value) : null,
        idleMinutes: whole(idle), repeat: repeat.value, timeOfDay: once ? null : timeOfDay.value });
      items = [added, ...items.filter((i) => i.id !== added.id)];
      renderList();
      prompt.value = '';
    } catch (error) {
      fill(message, errorLine(error));
    }
  } },
  el('label', { class: 'field' }, 'Prompt', prompt),
  el('label', { class: 'field' }, 'Folder ', cwd),
  el('div', { class: 'row' },
    el('label', {}, 'Close after ', idle, ' idle minutes'),
    el('label', {}, 'Repeat ', repeat)),
  timeField, startField,
  el('button', { type: 'submit' }, 'Schedule'));

  function renderSettings(s) {
    const field = (name, attrs = {}) => el('input', { name, 'aria-label': name, ...attrs });
    const enabled = field('enabled', { type: 'checkbox', checked: s.enabled });
    const defaultIdle = field('default_idle_minutes', { type: 'number', value: s.default_idle_minutes });
    const defaultFolder = field('default_folder', { value: s.default_folder });
    const maxRunning = field('max_running', { type: 'number', value: s.max_running });
    const from = field('window_from', { type: 'number', min: 0, max: 23, value: s.window_from });
    const to = field('window_to', { type: 'number', min: 0, max: 23, value: s.window_to });
    const saved = el('span', { class: 'saved-note' });
    fill(settingsBox, el('h3', {}, 'Settings'), el('form', { id: 'schedule-settings-form', onsubmit: async (e) => {
      e.preventDefault();
      fill(message);
      try {
        const stored = await invoke('schedule_settings_save', { settings: {
          enabled: enabled.checked, default_idle_minutes: whole(defaultIdle), default_folder: defaultFolder.value,
          max_running: whole(maxRunning), window_from: optionalHour(from), window_to: optionalHour(to) } });
        renderSettings(stored);
        fill(settingsBox.querySelector('.saved-note'), 'Saved.');
      } catch (error) {
        fill(message, errorLine(error));
      }
    } },
    el('label', { class: 'field switch' }, enabled, ' Start scheduled runs'),
    el('label', { class: 'field' }, 'Idle minutes for new runs ', defaultIdle),
    el('label', { class: 'field' }, 'Folder for new runs ', defaultFolder),
    el('label', { class: 'field' }, 'Runs at once, at most ', maxRunning),
    el('div', { class: 'row' }, el('label', {}, 'Start runs only from hour ', from), el('label', {}, ' to ', to), el('span', { class: 'meta' }, '(both empty: any hour)')),
    el('div', { class: 'row' }, el('button', { type: 'submit', id: 'save-schedule-settings' }, 'Save settings'), saved)));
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

  fill(root, el('h2', { class: 'page-title' }, 'Schedule'), message,
    el('h3', {}, 'New run'), addForm,
    el('div', { class: 'row' }, el('h3', {}, 'Scheduled runs'), el('button', { type: 'button', id: 'refresh-schedules', onclick: () => { fill(message); refresh(); } }, 'Refresh')),
    list, settingsBox);
  return Promise.all([loadSettings(), refresh()]).then(() => { root.dataset.loaded = '1'; });
}
