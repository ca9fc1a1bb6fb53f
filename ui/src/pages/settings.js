// Settings: the session settings, theme included. The whole record is saved at once, so the
// keys this page does not show go back as they came. Below it, Phone: pairing this computer with
// a phone (or another computer) and the paired devices, through the app's `sync_*` commands.
import { api, invoke } from '../client.js';
import { el, fill, errorLine } from '../dom.js';
import { applyTheme } from '../theme.js';
import { localTime, qrPicture, wordFor } from './widgets.js';

const CHOICES = {
  theme: ['system', 'light', 'dark'],
  mode: ['terminal', 'chat'],
  permissions: ['shadow', 'careful', 'balanced', 'autonomous', 'yolo'],
};
// Each text with its label and what an empty field means.
const TEXTS = [
  ['default_cwd', 'Default folder', 'Your home folder'],
  ['claude_path', 'Claude Code program', 'claude, found on your PATH'],
  ['model', 'Model', "Claude Code's own choice"],
  ['permission_mode', 'Permission mode', "Claude Code's own (default, plan, acceptEdits…)"],
  ['agent', 'Agent', "Claude Code's main agent"],
  ['app_url', 'App address', 'The app you build, such as http://localhost:3000'],
  ['app_start', 'App start command', 'Such as npm run dev'],
  ['phone_web_url', 'Phone web address', 'None: pairing shows a code, no link'],
];
const SWITCHES = [
  ['auto_titles', 'Name sessions automatically'],
  ['keep_awake', 'Keep the computer awake while agents work'],
  ['open_at_login', 'Open at login'],
  ['allow_home', 'Allow sessions in the home folder'],
];
const LABELS = { theme: 'Theme', mode: 'Session mode', permissions: 'Permission grading' };
// While a pairing code is shown, the devices are read again this often, so the one that pairs
// with it appears; a code works for ten minutes.
const PAIRING_LOOK_MS = 2000;
const PAIRING_CODE_LIFE_MS = 10 * 60 * 1000;

export function settingsPage(root) {
  const form = el('form', { id: 'settings' });
  const message = el('div', { class: 'message' });
  let current = null;

  function render(settings) {
    current = settings;
    const fields = [];
    // Each field is a row: its label in the first column, its control in the second.
    for (const [key, values] of Object.entries(CHOICES))
      fields.push(el('label', { class: 'field' }, el('span', { class: 'label' }, LABELS[key]),
        el('select', { name: key }, values.map((v) => el('option', { value: v, selected: settings[key] === v }, wordFor(v))))));
    for (const [key, label, hint] of TEXTS)
      fields.push(el('label', { class: 'field' }, el('span', { class: 'label' }, label),
        el('input', { name: key, value: settings[key] ?? '', placeholder: hint })));
    for (const [key, label] of SWITCHES)
      fields.push(el('label', { class: 'field switch' }, el('span', { class: 'label' }),
        el('span', { class: 'control' }, el('input', { type: 'checkbox', name: key, checked: Boolean(settings[key]) }), ' ', label)));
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
        : d.revoked_at ? ` · revoked ${localTime(d.revoked_at)}` : ` · last sync ${d.last_sync_at ? localTime(d.last_sync_at) : 'never'}`),
      d.last_error ? el('span', { class: 'error' }, ` · ${d.last_error}`) : null,
      d.this_device || d.revoked_at ? null : el('button', { type: 'button', class: 'revoke',
        onclick: () => run('sync_revoke', { id: d.id }, refresh) }, 'Unpair'));
  }

  // The devices as the app has them; their ids.
  async function refresh() {
    try {
      const status = await api('sync_status');
      for (const d of status.devices) names.set(d.id, d.name);
      fill(devices, el('h4', {}, 'Devices'), el('ul', { class: 'devices' }, status.devices.map(deviceRow)));
      box.dataset.loaded = '1';
      return new Set(status.devices.map((d) => d.id));
    } catch (error) {
      fill(devices, errorLine(error));
      box.dataset.loaded = '1';
      return null;
    }
  }

  // Reads the devices again while the pairing code `shown` is on the page, until a device that
  // was not paired before appears (the code then makes way for its name) or the code expires.
  let pairing = null;
  function watchPairing(shown, before) {
    const until = Date.now() + PAIRING_CODE_LIFE_MS;
    pairing = shown;
    const look = async () => {
      if (pairing !== shown || !shown.isConnected || Date.now() > until) return;
      const now = await refresh();
      if (pairing !== shown || !shown.isConnected) return;
      const joined = now ? [...now].filter((id) => !before.has(id)) : [];
      if (joined.length > 0) {
        pairing = null;
        fill(code, el('p', { class: 'saved' }, `Paired with ${joined.map((id) => names.get(id) || id).join(', ')}.`));
        return;
      }
      setTimeout(look, PAIRING_LOOK_MS);
    };
    setTimeout(look, PAIRING_LOOK_MS);
  }

  function showResults(reply) {
    const failed = reply.results.filter((r) => !r.ok);
    fill(code, el('p', {}, `Synced with ${reply.results.length - failed.length} device(s).`),
      failed.map((r) => el('p', { class: 'error' }, `${names.get(r.peer) || r.peer}: ${r.error}`)));
    refresh();
  }

  fill(box, el('h3', {}, 'Phone'), note,
    el('div', { class: 'row' },
      el('button', { type: 'button', id: 'pair-phone', onclick: async () => {
        const web = webBase();
        const before = (await refresh()) || new Set();
        run('sync_invite', web ? { web } : {}, (r) => {
          const shown = el('div', { class: 'pairing-code' },
            el('p', {}, 'On the other device, scan this code or enter the pairing code:'),
            qrPicture(r.svg, 'QR code for pairing'),
            el('input', { readonly: true, class: 'code', value: r.code, 'aria-label': 'Pairing code' }),
            r.link ? el('input', { readonly: true, class: 'link', value: r.link, 'aria-label': 'Pairing link' }) : null);
          fill(code, shown);
          watchPairing(shown, before);
        });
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
