// Team: the teams this device belongs to, through the app's `teams_*` commands. Making a team,
// inviting with a link, joining with one, members' roles and removal, renaming, leaving and
// forgetting, syncing with teammates, and the team's encrypted backups with their recovery key.
// Every change reads the list again, so the page shows what the team files hold.
import { api } from '../client.js';
import { el, fill, errorLine, withErrorLine } from '../dom.js';
import { field, argsForm, localTime, qrPicture } from './widgets.js';

const ROLES = ['member', 'admin'];

function when(text) {
  return text ? localTime(text) : 'never';
}

// One line per teammate synced with, named as the team list names them.
function syncResults(results, names) {
  if (results.length === 0) return el('p', { class: 'empty' }, 'No teammates to sync with.');
  return el('ul', { class: 'sync-results' }, results.map((r) => {
    const who = names.get(r.peer) || r.peer;
    return el('li', { class: 'sync-result', dataset: { ok: String(r.ok) } },
      r.ok ? `${who}: ${r.report.received} learning(s) received, ${r.report.sent} sent`
        + (r.report.library_error ? ` · library: ${r.report.library_error}` : '') : `${who}: ${r.error}`);
  }));
}

export function teamPage(root) {
  const message = el('div', { class: 'message' });
  const output = el('section', { id: 'team-output', 'aria-live': 'polite' });
  const list = el('section', { id: 'teams', 'aria-label': 'Your teams' }, el('p', { class: 'busy' }, 'Loading…'));
  const names = new Map();  // member id → name, from the last list

  async function reload() {
    try {
      render(await api('teams_list'));
    } catch (error) {
      fill(list, errorLine(error));
    }
  }

  // Runs one command; its error goes to the message line. `show` puts its answer on the page,
  // and a change reads the list again.
  async function run(name, args, { show = null, changes = true } = {}) {
    return withErrorLine(message, async () => {
      const reply = await api(name, args);
      if (show) fill(output, show(reply));
      if (changes) await reload();
      return reply;
    }, null);
  }

  function memberRow(team, m) {
    const admin = team.role === 'admin' && !m.this_device;
    return el('li', { class: 'member', dataset: { member: m.id } },
      el('span', { class: 'name' }, m.name),
      el('span', { class: 'detail' }, ` · ${m.role}`, m.this_device ? ' · this device' : null,
        m.this_device ? null : ` · last sync ${when(m.last_sync_at)}`),
      m.last_error ? el('span', { class: 'error' }, ` · ${m.last_error}`) : null,
      admin ? el('span', { class: 'row member-actions' },
        el('select', { name: 'role', 'aria-label': `Role of ${m.name}`,
          onchange: (e) => run('teams_role', { team: team.id, member: m.id, role: e.target.value }) },
        ROLES.map((r) => el('option', { value: r, selected: r === m.role }, r))),
        el('button', { type: 'button', class: 'remove',
          onclick: () => run('teams_remove', { team: team.id, member: m.id }) }, 'Remove')) : null);
  }

  function inviteForm(team) {
    const role = el('select', { name: 'role' }, ROLES.map((r) => el('option', { value: r }, r)));
    return el('form', { class: 'row invite', onsubmit: (e) => {
      e.preventDefault();
      run('teams_invite', { team: team.id, role: role.value }, { changes: false, show: (r) =>
        el('div', { class: 'invite-link' },
          el('h3', {}, `Invite to ${team.name}`),
          el('p', {}, `Anyone with this link can join as ${r.role} until ${localTime(r.expires_at)}.`),
          el('input', { readonly: true, class: 'link', value: r.link, 'aria-label': 'Invite link' }),
          qrPicture(r.svg, 'QR code of the invite link')) });
    } }, field('Invite as', role), el('button', { type: 'submit' }, 'Make invite link'));
  }

  function renameForm(team) {
    const name = el('input', { name: 'name', value: team.name, required: true });
    return el('form', { class: 'row rename', onsubmit: (e) => {
      e.preventDefault();
      run('teams_rename', { team: team.id, name: name.value });
    } }, field('Name', name), el('button', { type: 'submit' }, 'Rename'));
  }

  function backupBox(team) {
    const backup = team.backup;
    const dir = el('input', { name: 'dir', value: backup ? backup.dir : '', placeholder: 'Folder (empty turns backup off)' });
    return el('div', { class: 'backup' },
      el('p', { class: 'detail' }, backup ? `Backup in ${backup.dir}, last ${when(backup.last_at)}` : 'Backup is off.',
        backup && backup.last_error ? el('span', { class: 'error' }, ` · ${backup.last_error}`) : null),
      el('form', { class: 'row backup-set', onsubmit: (e) => {
        e.preventDefault();
        run('teams_backup_set', { team: team.id, dir: dir.value });
      } }, field('Backup folder', dir), el('button', { type: 'submit' }, 'Save')),
      el('div', { class: 'row' },
        backup ? el('button', { type: 'button', class: 'backup-now', onclick: () => run('teams_backup_now', { team: team.id },
          { show: (r) => el('p', {}, r.file ? `Backed up to ${r.file}` : 'Nothing new to back up.') }) }, 'Back up now') : null,
        el('button', { type: 'button', class: 'recovery-key', onclick: () => run('teams_recovery_key', { team: team.id },
          { changes: false, show: (r) => el('div', { class: 'recovery' },
            el('p', {}, `Recovery key of ${team.name}: keep it somewhere safe; with a backup file it restores the team.`),
            el('input', { readonly: true, class: 'key', value: r.key, 'aria-label': 'Recovery key' })) }) }, 'Show recovery key')));
  }

  function teamCard(team) {
    const member = team.role !== null && team.role !== undefined;
    return el('section', { class: 'team', dataset: { team: team.id } },
      el('div', { class: 'row' }, el('h3', { class: 'title' }, team.name),
        el('span', { class: 'detail role' }, member ? `you are ${team.role}` : 'you left this team')),
      el('ul', { class: 'members' }, team.members.map((m) => memberRow(team, m))),
      team.role === 'admin' ? [inviteForm(team), renameForm(team)] : null,
      member ? backupBox(team) : null,
      el('div', { class: 'row team-actions' },
        member ? el('button', { type: 'button', class: 'sync', onclick: () => run('teams_sync', { team: team.id },
          { show: (r) => syncResults(r.results, names) }) }, 'Sync now') : null,
        member ? el('button', { type: 'button', class: 'leave', onclick: () => run('teams_leave', { team: team.id }) }, 'Leave')
          : el('button', { type: 'button', class: 'forget', onclick: () => run('teams_forget', { team: team.id },
            { show: () => el('p', {}, `${team.name} is no longer on this device.`) }) }, 'Remove from this device')));
  }

  function render(reply) {
    for (const team of reply.teams) for (const m of team.members) names.set(m.id, m.name);
    fill(list,
      reply.teams.length === 0 ? el('p', { class: 'empty' }, 'You are in no team yet.') : reply.teams.map(teamCard),
      el('p', { class: 'detail', id: 'member-id' }, `This device's member id: ${reply.id}`),
      reply.teams.some((t) => t.role) ? el('button', { type: 'button', id: 'sync-all',
        onclick: () => run('teams_sync', {}, { show: (r) => syncResults(r.results, names) }) }, 'Sync all teams') : null);
  }

  const create = argsForm('team-create', 'Make a team', [['name', 'Team name'], ['member_name', 'Your name in it']], 'Make team',
    (args) => run('teams_create', args));
  const join = argsForm('team-join', 'Join a team', [['link', 'Invite link'], ['member_name', 'Your name in it']], 'Join',
    (args) => run('teams_join', args, { show: (r) => el('p', {}, `Joined ${r.team.name}: ${r.report.received} learning(s) received.`) }));
  const restore = argsForm('team-restore', 'Restore from a backup',
    [['path', 'Backup file'], ['key', 'Recovery key'], ['member_name', 'Your name in it (optional)', true]], 'Restore',
    (args) => run('teams_restore', args, { show: (r) => el('p', {}, `Restored ${r.team.name}.`) }));

  fill(root, el('h2', { class: 'page-title' }, 'Team'), message, output, list, create, join, restore);
  return reload().then(() => { root.dataset.loaded = '1'; });
}
