// Set-up: what this computer offers the app, linking the `qb` command into the PATH, and
// installing Claude Code. Each check is asked for on its own and shown as soon as it is done, so
// a slow one holds up only its own line. A line says "missing" only when the check found the
// thing missing: a program that was found but did not answer, a service that is installed but
// not running and a feature that is switched off each say so.
import { invoke } from '../client.js';
import { el, fill, errorLine, stored, withErrorLine, working } from '../dom.js';
import { chip } from './widgets.js';

const CHECKS = [
  ['macos', 'System'], ['claude', 'Claude Code'], ['kiro', 'Kiro'], ['chrome', 'Chrome'], ['docker', 'Docker'],
  ['memory_graph', 'Graph memory'], ['qb', 'qb command'],
];

function yesNo(value) {
  return value ? 'yes' : 'no';
}

// A program found on the computer at `path` that gave no version: hanging, or failing when asked.
function unanswered(program, what, path) {
  return program.timed_out
    ? ['not answering', 'warn', stored(path), `found, but gave no answer to ${what} in time`]
    : ['not working', 'warn', stored(path), `found, but ${what} failed`];
}

// What one check found: [word, tone, details...]; `ok` says whether it is ready.
function verdict(key, c) {
  switch (key) {
    case 'macos':
      return [c.supported ? 'ready' : 'not supported', c.supported ? 'ok' : 'bad', c.version || c.name];
    case 'claude':
      if (c.found) return ['ready', 'ok', c.version, stored(c.path)];
      return c.path ? unanswered(c, 'claude --version', c.path) : ['missing', 'bad'];
    case 'kiro':
      if (c.found) return ['ready', 'ok', c.version, stored(c.path), `signed in: ${yesNo(c.signed_in)}`];
      return c.path ? unanswered(c, 'kiro-cli --version', c.path) : ['missing', 'warn'];
    case 'chrome':
      return c.found ? ['ready', 'ok', stored(c.path)] : ['missing', 'warn'];
    case 'docker':
      if (!c.found) return ['missing', 'warn'];
      if (c.running) return ['ready', 'ok', stored(c.path)];
      return c.timed_out ? ['not answering', 'warn', stored(c.path), 'installed, but gave no answer to docker info in time']
        : ['not running', 'warn', stored(c.path), 'installed, but its engine is not running'];
    case 'memory_graph':
      if (c.off) return ['switched off', 'muted', 'turned off in Memory, under Agent features'];
      return c.up ? ['ready', 'ok', stored(c.url)] : ['not reachable', 'warn', c.url ? stored(c.url) : null];
    case 'qb':
      return c.on_path ? ['ready', 'ok', stored(c.launcher), 'on your PATH'] : ['not on PATH', 'warn', stored(c.launcher)];
    default:
      return ['?', 'muted'];
  }
}

function ready(key, c) {
  return verdict(key, c)[0] === 'ready';
}

function checkLine(key, name, ...rest) {
  return el('li', { class: 'check', dataset: { check: key } }, el('span', { class: 'name' }, name), ...rest);
}

function checking(key, name) {
  return checkLine(key, name, el('span', { class: 'verdict' }, chip([el('span', { class: 'spinner', 'aria-hidden': 'true' }), 'Checking…'], 'busy')));
}

function checked(key, name, c) {
  const [word, tone, ...details] = verdict(key, c);
  const line = checkLine(key, name, el('span', { class: 'verdict' }, chip(word, tone)),
    el('span', { class: 'details' }, details.filter(Boolean).flatMap((d, i) => [i ? ' · ' : null, el('span', { class: 'detail' }, d)])));
  line.dataset.ok = String(word === 'ready');
  line.dataset.state = word;
  return line;
}

export function setupPage(root) {
  const list = el('ul', { id: 'checks', class: 'checks', 'aria-label': 'Checks' });
  const claudePath = el('input', { id: 'claude-path', name: 'claudePath', placeholder: 'Claude Code program (optional: otherwise the one on your PATH)', 'aria-label': 'Claude Code program' });
  const recheck = el('button', { type: 'submit', id: 'recheck' }, 'Check again');
  const linkOut = el('div', { id: 'link-result' });
  const linkBox = el('section', { id: 'qb-link', class: 'card', 'aria-label': 'The qb command', hidden: true });
  const installLine = el('p', { id: 'installer' });
  const installOut = el('pre', { id: 'install-output' });
  const installNote = el('div', { class: 'note-line' });
  const installButton = el('button', { type: 'button', id: 'install-claude', class: 'primary' }, 'Install Claude Code');
  const installBox = el('section', { id: 'claude-install', class: 'card', 'aria-label': 'Installing Claude Code', hidden: true },
    el('h3', {}, 'Install Claude Code'), el('p', {}, 'This runs the installer:'), installLine, installButton, installOut, installNote);
  let round = 0;

  // Asks for every check at once; each line fills in as its answer comes.
  function refresh() {
    const mine = ++round;
    const path = claudePath.value.trim();
    fill(list, CHECKS.map(([key, name]) => checking(key, name)));
    return working(recheck, () => Promise.allSettled(CHECKS.map(async ([key, name]) => {
      const args = key === 'claude' && path ? { check: key, claudePath: path } : { check: key };
      let line;
      let status = null;
      try {
        status = (await invoke('setup_status', args))[key] || {};
        line = checked(key, name, status);
      } catch (error) {
        line = checkLine(key, name, el('span', { class: 'verdict' }, chip('unknown', 'muted')), el('span', { class: 'details' }, errorLine(error)));
      }
      if (mine !== round) return;
      list.querySelector(`[data-check="${key}"]`).replaceWith(line);
      if (status && key === 'claude') showInstaller(status);
      if (status && key === 'qb') showLink(status);
    }))).then(() => { if (mine === round) root.dataset.loaded = '1'; });
  }

  // A build without an installer offers none; nor is one offered while Claude Code is ready.
  function showInstaller(status) {
    fill(installLine, status.installer ? el('code', {}, status.installer) : null);
    installBox.hidden = !status.installer || ready('claude', status);
  }

  // Linking is offered only while the qb that a shell finds is not this app's.
  function showLink(status) {
    linkBox.hidden = ready('qb', status);
  }

  const linkButton = el('button', { type: 'button', id: 'link-qb', class: 'primary', onclick: async () => {
    const r = await withErrorLine(linkOut, () => working(linkButton, () => invoke('setup_link_qb')));
    if (r) fill(linkOut, el('p', {}, 'Linked ', stored(r.link)), el('p', {}, r.dir_on_path ? 'Its folder is on your PATH.' : 'Its folder is not on your PATH yet.'));
    refresh();
  } }, 'Link the qb command');
  fill(linkBox, el('h3', {}, 'The qb command'),
    el('p', {}, 'Agents and your terminals run this app as qb. Linking puts it in a folder of your PATH.'), linkButton, linkOut);

  installButton.addEventListener('click', async () => {
    fill(installOut);
    const tail = await withErrorLine(installNote, () => working(installButton, () => invoke('setup_install_claude'), 'Installing…'));
    if (typeof tail === 'string') fill(installOut, tail);
    refresh();
  });

  fill(root, el('h2', { class: 'page-title' }, 'Set-up'),
    el('form', { class: 'row', onsubmit: (e) => { e.preventDefault(); refresh(); } }, claudePath, recheck),
    list, linkBox, installBox);
  refresh();
  return Promise.resolve();
}
