// Settings: the session settings, theme included. The whole record is saved at once, so the
// keys this page does not show go back as they came. Below it, Phone: pairing this computer with
// a phone (or another computer) and the paired devices, through the app's `sync_*` commands.
import { api, invoke } from '../client.js';
import { el, fill, errorLine } from '../dom.js';
import { applyTheme } from '../theme.js';
import { qrPicture } from './widgets.js';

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

  const phone = phoneSection(() => (current && current.phone_web_url) || null);
  fill(root, el('h2', { class: 'page-title' }, 'Settings'), message, form, phone);
  return invoke('session', { name: 'list', args: {} }).then((reply) => {
    render(reply.settings);
    root.dataset.loaded = '1';
  }, (error) => fill(message, errorLine(error)));
}

// The pairing code (with its QR code, and a link when a phone web address is set) and the
// devices this one is paired with. `webBase` gives the phone web address of the saved settings.
function phoneSection(webBase) {
  const box = el('section', { id: 'phone', 'aria-label': 'Phone' });
  const note = el('div', { class: 'message' });
  const code = el('div', { id: 'pairing' });
  const devices = el('div', { id: 'devices' });
  const joinCode = el('input', { name: 'code', 'aria-label': 'Pairing code or link' });
  const names = new Map();  // device id → name, from the last device list

  async function run(name, args, show) {
    fill(note);
    try {
      show(await api(name, args));
    } catch (error) {
      fill(note, errorLine(error));
    }
  }

  function deviceRow(d) {
    return el('li', { class: 'device', dataset: { device: d.id, revoked: String(Boolean(d.revoked_at)) } },
      el('span', { class: 'name' }, d.name),
      el('span', { class: 'detail' }, d.this_device ? ' · this device'
        : d.revoked_at ? ` · revoked ${d.revoked_at}` : ` · last sync ${d.last_sync_at || 'never'}`),
      d.last_error ? el('span', { class: 'error' }, ` · ${d.last_error}`) : null,
      d.this_device || d.revoked_at ? null : el('button', { type: 'button', class: 'revoke',
        onclick: () => run('sync_revoke', { id: d.id }, refresh) }, 'Unpair'));
  }

  async function refresh() {
    try {
      const status = await api('sync_status');
      for (const d of status.devices) names.set(d.id, d.name);
      fill(devices, el('h4', {}, 'Devices'), el('ul', { class: 'devices' }, status.devices.map(deviceRow)));
    } catch (error) {
      fill(devices, errorLine(error));
    }
    box.dataset.loaded = '1';
  }

  function showResults(reply) {
    const failed = reply.results.filter((r) => !r.ok);
    fill(code, el('p', {}, `Synced with ${reply.results.length - failed.length} device(s).`),
      failed.map((r) => el('p', { class: 'error' }, `${names.get(r.peer) || r.peer}: ${r.error}`)));
    refresh();
  }

  fill(box, el('h3', {}, 'Phone'), note,
    el('div', { class: 'row' },
      el('button', { type: 'button', id: 'pair-phone', onclick: () => {
        const web = webBase();
        run('sync_invite', web ? { web } : {}, (r) => fill(code,
          el('p', {}, 'On the other device, scan this code or enter the pairing code:'),
          qrPicture(r.svg, 'QR code for pairing'),
          el('input', { readonly: true, class: 'code', value: r.code, 'aria-label': 'Pairing code' }),
          r.link ? el('input', { readonly: true, class: 'link', value: r.link, 'aria-label': 'Pairing link' }) : null));
      } }, 'Show pairing code'),
      el('button', { type: 'button', id: 'sync-devices', onclick: () => run('sync_now', {}, showResults) }, 'Sync now')),
    el('form', { id: 'pair-join', class: 'row', onsubmit: (e) => {
      e.preventDefault();
      run('sync_join', { code: joinCode.value.trim() }, () => {
        joinCode.value = '';
        fill(code, el('p', { class: 'saved' }, 'Paired.'));
        refresh();
      });
    } }, el('label', { class: 'field' }, 'Pair with a code ', joinCode), el('button', { type: 'submit' }, 'Pair')),
    code, devices);
  refresh();
  return box;
}
