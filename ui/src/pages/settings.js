// Settings: the session settings, theme included. The whole record is saved at once, so the
// keys this page does not show go back as they came.
import { invoke } from '../client.js';
import { el, fill, errorLine } from '../dom.js';
import { applyTheme } from '../theme.js';

const CHOICES = {
  theme: ['system', 'light', 'dark'],
  mode: ['terminal', 'chat'],
  permissions: ['shadow', 'careful', 'balanced', 'autonomous', 'yolo'],
};
const TEXTS = [
  ['default_cwd', 'Default folder'],
  ['claude_path', 'Claude Code program'],
  ['model', 'Model'],
  ['permission_mode', 'Permission mode'],
  ['agent', 'Agent'],
  ['app_url', 'App address'],
  ['app_start', 'App start command'],
  ['phone_web_url', 'Phone web address'],
];
const SWITCHES = [
  ['auto_titles', 'Name sessions automatically'],
  ['keep_awake', 'Keep the computer awake while agents work'],
  ['open_at_login', 'Open at login'],
  ['allow_home', 'Allow sessions in the home folder'],
];
const LABELS = { theme: 'Theme', mode: 'Session mode', permissions: 'Permission grading' };

export function settingsPage(root) {
  const form = el('form', { id: 'settings' });
  const message = el('div', { class: 'message' });
  let current = null;

  function render(settings) {
    current = settings;
    const fields = [];
    for (const [key, values] of Object.entries(CHOICES))
      fields.push(el('label', { class: 'field' }, LABELS[key], ' ',
        el('select', { name: key }, values.map((v) => el('option', { value: v, selected: settings[key] === v }, v)))));
    for (const [key, label] of TEXTS)
      fields.push(el('label', { class: 'field' }, label, ' ', el('input', { name: key, value: settings[key] ?? '' })));
    for (const [key, label] of SWITCHES)
      fields.push(el('label', { class: 'field switch' }, el('input', { type: 'checkbox', name: key, checked: Boolean(settings[key]) }), ' ', label));
    fill(form, fields, el('button', { type: 'submit', id: 'save-settings' }, 'Save'));
    applyTheme(settings.theme);
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!current) return;
    const next = { ...current };
    for (const key of Object.keys(CHOICES)) next[key] = form.elements[key].value;
    for (const [key] of TEXTS) next[key] = form.elements[key].value.trim() === '' ? null : form.elements[key].value;
    for (const [key] of SWITCHES) next[key] = form.elements[key].checked;
    fill(message);
    try {
      const reply = await invoke('session', { name: 'set_settings', args: { settings: next } });
      render(reply.settings);
      fill(message, el('p', { class: 'saved' }, 'Saved.'));
    } catch (error) {
      fill(message, errorLine(error));
    }
  });

  fill(root, el('h2', { class: 'page-title' }, 'Settings'), message, form);
  return invoke('session', { name: 'list', args: {} }).then((reply) => {
    render(reply.settings);
    root.dataset.loaded = '1';
  }, (error) => fill(message, errorLine(error)));
}
