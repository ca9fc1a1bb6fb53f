// Settings: the session settings, theme included. The whole record is saved at once, so the
// keys this page does not show go back as they came. Beside it, the paired devices: pairing this
// computer with a phone or another computer, syncing and unpairing, through the app's `sync_*`
// commands.
import { api, invoke } from '../client.js';
import { el, fill, errorLine, stored, withErrorLine, working, FAILED, TITLE_LIMIT } from '../dom.js';
import { applyTheme } from '../theme.js';
import { confirmAction } from '../confirm.js';
import { errorToast } from '../toast.js';
import { chip, field, localTime, plural, qrPicture } from './widgets.js';

// Each choice's values with the words that explain them.
const CHOICES = {
  theme: [['system', 'System'], ['light', 'Light'], ['dark', 'Dark']],
  mode: [['terminal', 'Terminal'], ['chat', 'Chat']],
  permissions: [
    ['shadow', 'Shadow: ask every time'],
    ['careful', 'Careful: allow reading'],
    ['balanced', 'Balanced: also allow edits git can undo'],
    ['autonomous', 'Autonomous: also allow local work'],
    ['yolo', 'Yolo: allow everything not refused'],
  ],
};
// What a choice means, under its field.
const HINTS = {
  theme: { system: 'Follows the desktop’s light or dark style.' },
  mode: {
    terminal: 'New agent sessions run in a terminal, as they would in your own.',
    chat: 'New agent sessions show as a conversation.',
  },
  permissions: {
    shadow: 'When an agent asks for permission, you answer every time; the app grades each request and only records what it would have done.',
    careful: 'The app answers read-only requests itself; everything else comes to you.',
    balanced: 'The app also allows edits inside the project that git can undo, and local work it has learned you trust.',
    autonomous: 'The app also allows local builds, tools and commits, and network or unknown calls it has learned you trust.',
    yolo: 'The app allows every request its rules do not refuse; writes outside the project and risky calls too.',
  },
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
  ['open_at_login', 'Open at login while a device is paired'],
  ['allow_home', 'Allow sessions in the home folder'],
];
const LABELS = { theme: 'Theme', mode: 'Session mode', permissions: 'Permission grading' };
// While a pairing code is shown, the devices are read again this often, so the one that pairs
// with it appears; a code works for ten minutes.
const PAIRING_LOOK_MS = 2000;
const PAIRING_CODE_LIFE_MS = 10 * 60 * 1000;

export function settingsPage(root) {
  const form = el('form', { id: 'settings', class: 'card' });
  const message = el('div', { class: 'message' });
  const saved = el('span', { class: 'saved-note' });
  const loginNote = el('span', { class: 'hint login-note' });
  let current = null;
  let paired = null;  // whether a device is paired, once the device list is read

  // Start at login is kept in step with the setting only while a device is paired.
  function showLoginNote() {
    const box = form.elements.open_at_login;
    fill(loginNote, box && box.checked && paired === false ? 'Not in effect now: no device is paired, so the app does not start at login.' : null);
  }

  function choice(key, value) {
    const hint = el('span', { class: 'hint' }, HINTS[key][value] ?? '');
    const input = el('select', { name: key, onchange: (e) => fill(hint, HINTS[key][e.target.value] ?? '') },
      CHOICES[key].map(([v, label]) => el('option', { value: v, selected: value === v }, label)));
    return el('label', { class: 'field' }, el('span', { class: 'label' }, LABELS[key]), el('span', { class: 'control' }, input, hint));
  }

  function render(settings) {
    current = settings;
    const save = el('button', { type: 'submit', id: 'save-settings', class: 'primary' }, 'Save');
    fill(form, el('div', { class: 'form-grid' },
      Object.keys(CHOICES).map((key) => choice(key, settings[key])),
      TEXTS.map(([key, label, hint]) => field(label, el('input', { name: key, value: settings[key] ?? '', placeholder: hint }))),
      SWITCHES.map(([key, label]) => el('div', { class: 'field switch' }, el('span', { class: 'label' }),
        el('span', { class: 'control' }, el('label', { class: 'switch' },
          el('input', { type: 'checkbox', name: key, checked: Boolean(settings[key]), onchange: key === 'open_at_login' ? showLoginNote : null }), ' ', label),
        key === 'open_at_login' ? loginNote : null)))),
    el('div', { class: 'form-actions' }, save, saved));
    showLoginNote();
    applyTheme(settings.theme);
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!current) return;
    const next = { ...current };
    for (const key of Object.keys(CHOICES)) next[key] = form.elements[key].value;
    for (const [key] of TEXTS) next[key] = form.elements[key].value.trim() === '' ? null : form.elements[key].value;
    for (const [key] of SWITCHES) next[key] = form.elements[key].checked;
    const button = form.querySelector('#save-settings');
    const reply = await withErrorLine(saved, () => working(button, () => invoke('session', { name: 'set_settings', args: { settings: next } })));
    if (!reply) return;
    render(reply.settings);
    fill(saved, el('span', { class: 'saved' }, 'Saved.'));
  });

  const devices = devicesSection(() => (current && current.phone_web_url) || null, (isPaired) => {
    paired = isPaired;
    showLoginNote();
  });
  fill(root, el('h2', { class: 'page-title' }, 'Settings'), message,
    el('div', { class: 'columns' }, el('div', { class: 'main' }, form), el('div', { class: 'side' }, devices)));
  return invoke('session', { name: 'list', args: {} }).then((reply) => {
    render(reply.settings);
    root.dataset.loaded = '1';
  }, (error) => fill(message, errorLine(error)));
}

// A sync's error as people can act on it, the device named by `name`: a device this one has no
// address for waits to be reached from its side, which the error does not say.
function syncErrorText(error, name) {
  const text = String(error);
  const who = () => stored(name, TITLE_LIMIT);
  if (/no direct address is known and no relay is in use/.test(text))
    return [who(), ' can’t be reached from here: this computer knows no address for it (it joined with this computer’s pairing code), and no relay is set. Keep Quillbarrow running on ', who(),
      ': it syncs with this computer every minute while both run. A relay (qb relay set) lets either side reach the other.'];
  if (/no direct address is known and no relay is connected/.test(text))
    return [who(), ' can’t be reached from here: this computer knows no address for it, and the relay can’t be reached now. Keep Quillbarrow running on ', who(), ': it syncs with this computer while both run.'];
  return [who(), `: ${text}`];
}

// The pairing code (with its QR code, and a link when a phone web address is set) and the
// devices this one is paired with. `webBase` gives the phone web address of the saved settings;
// `onPaired` is told after each reading whether another device is paired.
function devicesSection(webBase, onPaired) {
  const box = el('section', { id: 'phone', class: 'card', 'aria-label': 'Paired devices' });
  const note = el('div', { class: 'note-line' });
  const code = el('div', { id: 'pairing' });
  const devices = el('div', { id: 'devices' });
  const joinCode = el('input', { name: 'code', 'aria-label': 'Pairing code or link', placeholder: 'A pairing code or link' });
  const names = new Map();  // device id → name, from the last device list

  function deviceName(id) {
    return names.has(id) ? stored(names.get(id), TITLE_LIMIT) : 'A paired device';
  }
  function nameText(id) {
    return names.has(id) ? names.get(id) : 'A paired device';
  }

  async function run(button, name, args, show) {
    const reply = await withErrorLine(note, () => working(button, () => api(name, args)), FAILED);
    if (reply !== FAILED) show(reply);
  }

  function deviceRow(d, sameName) {
    const unpair = async (e) => {
      const button = e.currentTarget;
      const sure = await confirmAction({
        title: ['Unpair ', stored(d.name, TITLE_LIMIT), '?'],
        goes: ['The pairing: ', stored(d.name, TITLE_LIMIT), ' can no longer sync with this computer, nor reach its sessions. To sync again it must be paired anew.'],
        stays: 'Everything already synced, on both devices.',
        confirm: 'Unpair',
      });
      if (!sure) return;
      try {
        await working(button, () => api('sync_revoke', { id: d.id }));
      } catch (error) {
        errorToast(error);
      }
      refresh();
    };
    const other = !d.this_device;
    return el('li', { class: 'device', dataset: { device: d.id, revoked: String(Boolean(d.revoked_at)) } },
      el('span', { class: 'name' }, stored(d.name, TITLE_LIMIT)),
      d.this_device ? chip('This device', 'ok') : d.revoked_at ? chip('Unpaired', 'muted') : null,
      el('span', { class: 'detail' }, d.this_device ? null
        : d.revoked_at ? `unpaired ${localTime(d.revoked_at)}`
          : [`last sync ${d.last_sync_at ? localTime(d.last_sync_at) : 'never'}`, sameName && d.added_at ? ` · paired ${localTime(d.added_at)}` : null]),
      d.last_error && other ? el('p', { class: 'error wide' }, syncErrorText(d.last_error, d.name)) : null,
      other && !d.revoked_at ? el('button', { type: 'button', class: 'revoke danger', onclick: unpair }, 'Unpair') : null);
  }

  // The devices as the app has them; their ids.
  async function refresh() {
    try {
      const status = await api('sync_status');
      for (const d of status.devices) names.set(d.id, d.name);
      const counts = new Map();
      for (const d of status.devices) counts.set(d.name, (counts.get(d.name) || 0) + 1);
      const me = status.devices.find((d) => d.this_device);
      fill(devices, el('h4', {}, 'Devices'), el('ul', { class: 'devices' }, status.devices.map((d) => deviceRow(d, counts.get(d.name) > 1))),
        me ? el('p', { class: 'hint' }, 'This computer is called “', stored(me.name, TITLE_LIMIT),
          '”. To name it otherwise, set device_name under [sync] in config.toml in the data folder, then start the app again.') : null);
      onPaired(status.devices.some((d) => !d.this_device && !d.revoked_at));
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
        fill(code, el('p', { class: 'saved' }, 'Paired with ', joined.flatMap((id, i) => [i ? ', ' : '', deviceName(id)]), '.'));
        return;
      }
      setTimeout(look, PAIRING_LOOK_MS);
    };
    setTimeout(look, PAIRING_LOOK_MS);
  }

  function showResults(reply) {
    const failed = reply.results.filter((r) => !r.ok);
    fill(code, el('p', {}, `Synced with ${plural(reply.results.length - failed.length, 'device')}.`),
      failed.map((r) => el('p', { class: 'error' }, syncErrorText(r.error, nameText(r.peer)))));
    refresh();
  }

  const pairButton = el('button', { type: 'button', id: 'pair-phone', class: 'primary' }, 'Show pairing code');
  pairButton.addEventListener('click', async () => {
    const web = webBase();
    const before = (await refresh()) || new Set();
    run(pairButton, 'sync_invite', web ? { web } : {}, (r) => {
      const shown = el('div', { class: 'pairing-code' },
        el('p', {}, 'On the other device, scan this code or enter the pairing code. It works for ten minutes.'),
        qrPicture(r.svg, 'QR code for pairing'),
        el('input', { readonly: true, class: 'code', value: r.code, 'aria-label': 'Pairing code' }),
        r.link ? el('input', { readonly: true, class: 'link', value: r.link, 'aria-label': 'Pairing link' }) : null);
      fill(code, shown);
      watchPairing(shown, before);
    });
  });
  const syncButton = el('button', { type: 'button', id: 'sync-devices' }, 'Sync now');
  syncButton.addEventListener('click', () => run(syncButton, 'sync_now', {}, showResults));
  const joinButton = el('button', { type: 'submit' }, 'Pair');

  fill(box, el('h3', {}, 'Paired devices'),
    el('p', { class: 'detail' }, 'Pair a phone or another computer with this one: paired devices share goals and tasks, and a phone can follow and answer your sessions.'),
    el('div', { class: 'row' }, pairButton, syncButton),
    el('form', { id: 'pair-join', class: 'row', onsubmit: (e) => {
      e.preventDefault();
      run(joinButton, 'sync_join', { code: joinCode.value.trim() }, () => {
        joinCode.value = '';
        fill(code, el('p', { class: 'saved' }, 'Paired.'));
        refresh();
      });
    } }, joinCode, joinButton),
    note, code, devices);
  refresh();
  return box;
}
