// Set-up: what this computer offers the app, linking the `qb` command into the PATH, and
// installing Claude Code.
import { invoke } from '../client.js';
import { el, fill, errorLine } from '../dom.js';

function yesNo(value) {
  return value ? 'yes' : 'no';
}

// One check's line: a name, a verdict and the details the check gave.
function check(key, name, ok, ...details) {
  return el('li', { class: 'check', dataset: { check: key, ok: String(Boolean(ok)) } },
    el('span', { class: 'name' }, name), ' ',
    el('span', { class: 'verdict' }, ok ? 'ready' : 'missing'),
    details.filter(Boolean).map((d) => el('span', { class: 'detail' }, ` · ${d}`)));
}

function checks(status) {
  const { macos: os = {}, claude = {}, kiro = {}, chrome = {}, docker = {}, memory_graph: graph = {}, qb = {} } = status;
  return el('ul', { class: 'checks' },
    check('os', 'System', os.supported, os.name, os.version),
    check('claude', 'Claude Code', claude.found, claude.version, claude.path),
    check('kiro', 'Kiro', kiro.found, kiro.version, kiro.path, kiro.found ? `signed in: ${yesNo(kiro.signed_in)}` : null),
    check('chrome', 'Chrome', chrome.found, chrome.path),
    check('docker', 'Docker', docker.found && docker.running, docker.path, docker.found ? `running: ${yesNo(docker.running)}` : null),
    check('memory_graph', 'Graph memory', graph.up, graph.off ? 'turned off' : null, graph.url),
    check('qb', 'qb command', qb.on_path, qb.launcher, `on PATH: ${yesNo(qb.on_path)}`));
}

export function setupPage(root) {
  const list = el('section', { id: 'checks', 'aria-label': 'Checks' }, el('p', { class: 'busy' }, 'Checking…'));
  const linkOut = el('div', { id: 'link-result' });
  const installOut = el('pre', { id: 'install-output' });
  const claudePath = el('input', { id: 'claude-path', name: 'claudePath', placeholder: 'Claude Code program (optional)', 'aria-label': 'Claude Code program' });
  let installer = null;

  async function refresh() {
    fill(list, el('p', { class: 'busy' }, 'Checking…'));
    try {
      const path = claudePath.value.trim();
      const status = await invoke('setup_status', path ? { claudePath: path } : {});
      installer = status.claude ? status.claude.installer : null;
      fill(list, checks(status));
      fill(installLine, installer ? el('code', {}, installer) : null);
      // A build without an installer offers none.
      installBox.hidden = !installer;
      root.dataset.loaded = '1';
    } catch (error) {
      fill(list, errorLine(error));
    }
  }

  const installLine = el('p', { id: 'installer' });
  const linkButton = el('button', { type: 'button', id: 'link-qb', onclick: async () => {
    fill(linkOut);
    try {
      const r = await invoke('setup_link_qb');
      fill(linkOut, el('p', {}, `Linked ${r.link}`), el('p', {}, r.dir_on_path ? 'Its folder is on your PATH.' : 'Its folder is not on your PATH yet.'));
    } catch (error) {
      fill(linkOut, errorLine(error));
    }
    refresh();
  } }, 'Link the qb command');
  const installButton = el('button', { type: 'button', id: 'install-claude', onclick: async () => {
    installButton.disabled = true;
    fill(installOut, 'Installing…');
    try {
      installOut.textContent = await invoke('setup_install_claude');
    } catch (error) {
      fill(installOut);
      installOut.after(errorLine(error));
    }
    installButton.disabled = false;
    refresh();
  } }, 'Install Claude Code');

  const installBox = el('section', { id: 'claude-install', 'aria-label': 'Installing Claude Code', hidden: true },
    el('h3', {}, 'Claude Code'), installLine, installButton, installOut);
  fill(root, el('h2', { class: 'page-title' }, 'Set-up'),
    el('form', { class: 'row', onsubmit: (e) => { e.preventDefault(); refresh(); } }, claudePath, el('button', { type: 'submit', id: 'recheck' }, 'Check again')),
    list,
    el('h3', {}, 'qb command'), linkButton, linkOut,
    installBox);
  return refresh();
}
