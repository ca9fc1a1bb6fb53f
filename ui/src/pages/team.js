// Team: the teams this device belongs to, through the app's `teams_*` commands. Making a team,
// inviting with a link, joining with one, members' roles and removal, renaming, leaving and
// forgetting, syncing with teammates, and the team's encrypted backups with their recovery key.
// Every change reads the list again, so the page shows what the team files hold. What an action
// answers (an invite link, a recovery key, a sync) shows in the team's card under the control
// that asked; leaving, removing and forgetting ask first.
import { api } from '../client.js';
import { el, fill, errorLine, stored, withErrorLine, working, FAILED, TITLE_LIMIT } from '../dom.js';
import { confirmAction } from '../confirm.js';
import { errorToast } from '../toast.js';
import { argsForm, chip, field, localTime, plural, qrPicture } from './widgets.js';

const ROLES = ['member', 'admin'];

function when(text) {
  return text ? localTime(text) : 'never';
}

function name(text) {
  return stored(text, TITLE_LIMIT);
}

// One line per teammate synced with, named as the team list names them.
function syncResults(results, names) {
  if (results.length === 0) return el('p', { class: 'empty' }, 'No teammates to sync with.');
  return el('ul', { class: 'sync-results' }, results.map((r) => {
    const who = names.has(r.peer) ? name(names.get(r.peer)) : 'A teammate';
    return el('li', { class: r.ok ? 'sync-result' : 'sync-result error', dataset: { ok: String(r.ok) } },
      r.ok ? [who, `: ${plural(r.report.received, 'learning')} received, ${r.report.sent} sent`,
        r.report.library_error ? ` · library: ${r.report.library_error}` : '']
        : [who, `: ${r.error}`]);
  }));
}

// The admins of a team who are still in it.
function admins(team) {
  return team.members.filter((m) => m.role === 'admin');
}

export function teamPage(root) {
  const list = el('section', { id: 'teams', 'aria-label': 'Your teams' }, el('p', { class: 'busy' }, 'Loading…'));
  const names = new Map();  // member id → name, from the last list

  async function reload() {
    try {
      render(await api('teams_list'));
    } catch (error) {
      fill(list, errorLine(error));
    }
  }

  // Runs one command from `button`, which shows its progress; its error goes to `out`, the
  // place beside the control. `show` puts its answer there, and a change reads the list again,
  // after which the answer is shown in the redrawn card's place of the same name.
  async function run(button, out, name, args, { show = null, changes = true } = {}) {
    const reply = await withErrorLine(out, () => working(button, () => api(name, args)), FAILED);
    if (reply === FAILED) return FAILED;
    const shown = show ? show(reply) : null;
    const slot = out.dataset.slot;
    if (changes) await reload();
    const place = changes && slot ? list.querySelector(`[data-slot="${CSS.escape(slot)}"]`) : out;
    if (shown && place) fill(place, shown);
    return reply;
  }

  function resultBox(team, what) {
    return el('div', { class: 'result', dataset: { slot: `${team.id}:${what}` }, 'aria-live': 'polite' });
  }

  function memberRow(team, m) {
    const admin = team.role === 'admin' && !m.this_device;
    const remove = async (e) => {
      const button = e.currentTarget;
      const sure = await confirmAction({
        title: 'Remove this member?',
        goes: [name(m.name), '’s place in ', name(team.name), ': their device no longer syncs with the team. They can come back only with a new invite.'],
        stays: 'Everything they shared with the team, here and on the other members’ devices.',
        confirm: 'Remove member',
      });
      if (!sure) return;
      try {
        await working(button, () => api('teams_remove', { team: team.id, member: m.id }));
      } catch (error) {
        errorToast(error);
      }
      await reload();
    };
    return el('li', { class: 'member', dataset: { member: m.id } },
      el('span', { class: 'name' }, name(m.name)),
      chip(m.role === 'admin' ? 'Admin' : 'Member', m.role === 'admin' ? 'ok' : 'muted', { class: 'chip role' }),
      m.this_device ? chip('You', 'muted', { class: 'chip you' }) : null,
      el('span', { class: 'detail' }, m.this_device ? 'this device' : `last sync ${when(m.last_sync_at)}`,
        m.last_error ? el('span', { class: 'error' }, ' · ', m.last_error) : null),
      admin ? el('span', { class: 'member-actions' },
        el('select', { name: 'role', 'aria-label': `Role of ${m.name}`,
          onchange: (e) => api('teams_role', { team: team.id, member: m.id, role: e.target.value }).catch(errorToast).then(reload) },
        ROLES.map((r) => el('option', { value: r, selected: r === m.role }, r === 'admin' ? 'Admin' : 'Member'))),
        el('button', { type: 'button', class: 'remove danger', onclick: remove }, 'Remove')) : null);
  }

  function invitePart(team) {
    const out = resultBox(team, 'invite');
    const role = el('select', { name: 'role', 'aria-label': 'Invite as' }, ROLES.map((r) => el('option', { value: r }, r === 'admin' ? 'Admin' : 'Member')));
    const button = el('button', { type: 'submit' }, 'Make invite link');
    return el('div', { class: 'part invite-part' }, el('h4', {}, 'Invite someone'),
      el('form', { class: 'row invite', onsubmit: (e) => {
        e.preventDefault();
        run(button, out, 'teams_invite', { team: team.id, role: role.value }, { changes: false, show: (r) =>
          el('div', { class: 'invite-link' },
            el('p', {}, `Anyone with this link can join as ${r.role === 'admin' ? 'an admin' : 'a member'} until ${localTime(r.expires_at)}. Send it only to the person you invite.`),
            el('input', { readonly: true, class: 'link', value: r.link, 'aria-label': 'Invite link' }),
            qrPicture(r.svg, 'QR code of the invite link')) });
      } }, el('label', {}, 'Invite as ', role), button), out);
  }

  function renamePart(team) {
    const out = resultBox(team, 'rename');
    const input = el('input', { name: 'name', value: team.name, required: true, 'aria-label': 'Team name' });
    const button = el('button', { type: 'submit' }, 'Rename');
    return el('div', { class: 'part rename-part' }, el('h4', {}, 'Name'),
      el('form', { class: 'row rename', onsubmit: (e) => {
        e.preventDefault();
        run(button, out, 'teams_rename', { team: team.id, name: input.value });
      } }, input, button), out);
  }

  function backupPart(team) {
    const backup = team.backup;
    const out = resultBox(team, 'backup');
    const dir = el('input', { name: 'dir', value: backup ? backup.dir : '', placeholder: 'A folder', 'aria-label': 'Backup folder' });
    const save = el('button', { type: 'submit' }, 'Save');
    const now = backup ? el('button', { type: 'button', class: 'backup-now' }, 'Back up now') : null;
    now?.addEventListener('click', () => run(now, out, 'teams_backup_now', { team: team.id },
      { show: (r) => el('p', {}, r.file ? ['Backed up to ', stored(r.file)] : 'Nothing new to back up.') }));
    const key = el('button', { type: 'button', class: 'recovery-key' }, 'Show recovery key');
    key.addEventListener('click', () => run(key, out, 'teams_recovery_key', { team: team.id },
      { changes: false, show: (r) => el('div', { class: 'recovery' },
        el('p', {}, 'The recovery key of ', name(team.name), ': keep it somewhere safe. With a backup file it restores the team.'),
        el('input', { readonly: true, class: 'key', value: r.key, 'aria-label': 'Recovery key' })) }));
    return el('div', { class: 'part backup' }, el('h4', {}, 'Backup'),
      el('p', { class: 'detail' }, backup ? ['In ', stored(backup.dir), `, last ${when(backup.last_at)}`] : 'Backup is off.',
        backup && backup.last_error ? el('span', { class: 'error' }, ' · ', backup.last_error) : null),
      el('form', { class: 'backup-set', onsubmit: (e) => {
        e.preventDefault();
        run(save, out, 'teams_backup_set', { team: team.id, dir: dir.value });
      } }, el('div', { class: 'form-grid' }, field('Backup folder', dir, 'Encrypted backups of the team go here. Empty turns backup off.')),
      el('div', { class: 'form-actions' }, save, now, key)),
      out);
  }

  // Leaving: a member is asked first; the last admin of a team with other members can't leave,
  // which the button says; the last member is told the team ends with them.
  function leaveButton(team) {
    const others = team.members.filter((m) => !m.this_device);
    const lastAdmin = team.role === 'admin' && admins(team).length === 1;
    if (lastAdmin && others.length > 0) {
      return el('button', { type: 'button', class: 'leave danger', disabled: true, title: 'You are its only admin: make someone else an admin first.' }, 'Leave');
    }
    const out = resultBox(team, 'leave');
    const button = el('button', { type: 'button', class: 'leave danger' }, 'Leave');
    button.addEventListener('click', async () => {
      const alone = others.length === 0;
      const sure = await confirmAction({
        title: ['Leave ', name(team.name), '?'],
        goes: alone
          ? 'You are its only member, so the team ends with you: nobody is left to sync with, and nobody can join it any more, since it has no admin left to let people in. Its invite links stop working.'
          : 'Your place in the team: this device stops syncing learnings and library files with its members. You can come back only with a new invite.',
        stays: 'The learnings and files already on this device. The team stays listed here as one you left, until you remove it from this device.',
        confirm: 'Leave team',
      });
      if (sure) run(button, out, 'teams_leave', { team: team.id });
    });
    return [button, out];
  }

  function forgetButton(team) {
    const out = resultBox(team, 'forget');
    const button = el('button', { type: 'button', class: 'forget danger' }, 'Remove from this device');
    button.addEventListener('click', async () => {
      const sure = await confirmAction({
        title: ['Remove ', name(team.name), ' from this device?'],
        goes: 'The team’s record on this device: its members, its log and its backup settings.',
        stays: 'The learnings and files it brought, and the backups already made.',
        confirm: 'Remove team',
      });
      if (sure) run(button, out, 'teams_forget', { team: team.id });
    });
    return [button, out];
  }

  function teamCard(team) {
    const member = team.role !== null && team.role !== undefined;
    const synced = resultBox(team, 'sync');
    const sync = member ? el('button', { type: 'button', class: 'sync' }, 'Sync now') : null;
    sync?.addEventListener('click', () => run(sync, synced, 'teams_sync', { team: team.id }, { show: (r) => syncResults(r.results, names) }));
    const leave = member ? leaveButton(team) : forgetButton(team);
    const lastAdmin = member && team.role === 'admin' && admins(team).length === 1 && team.members.length > 1;
    return el('section', { class: 'team', dataset: { team: team.id } },
      el('div', { class: 'team-head' }, el('h3', { class: 'title' }, name(team.name)),
        member ? chip(team.role === 'admin' ? 'You are an admin' : 'You are a member', 'ok', { class: 'chip role' })
          : chip('You left this team', 'muted', { class: 'chip role' })),
      el('h4', {}, `Members (${team.members.length})`),
      el('ul', { class: 'members' }, team.members.map((m) => memberRow(team, m))),
      team.role === 'admin' ? [invitePart(team), renamePart(team)] : null,
      member ? backupPart(team) : null,
      el('div', { class: 'part' },
        el('div', { class: 'row team-actions' }, sync, leave),
        lastAdmin ? el('p', { class: 'hint leave-hint' }, 'You are its only admin: to leave, make another member an admin first.') : null,
        synced));
  }

  function render(reply) {
    for (const team of reply.teams) for (const m of team.members) names.set(m.id, m.name);
    const out = el('div', { class: 'result', dataset: { slot: 'all:sync' } });
    const syncAll = reply.teams.some((t) => t.role) ? el('button', { type: 'button', id: 'sync-all' }, 'Sync all teams') : null;
    syncAll?.addEventListener('click', () => run(syncAll, out, 'teams_sync', {}, { show: (r) => syncResults(r.results, names) }));
    fill(list,
      reply.teams.length === 0 ? el('p', { class: 'empty' }, 'You are in no team yet. Make one, or join one with an invite link.') : reply.teams.map(teamCard),
      syncAll ? el('div', { class: 'row' }, syncAll) : null, out);
  }

  // The side forms answer beside their button.
  function sideForm(id, title, fields, submit, name, show) {
    const out = el('div', { class: 'result' });
    const form = argsForm(id, title, fields, submit, (args, button) => run(button, out, name, args, { show }));
    form.append(out);
    return form;
  }

  const create = sideForm('team-create', 'Make a team', [['name', 'Team name'], ['member_name', 'Your name in it']], 'Make team', 'teams_create');
  const join = sideForm('team-join', 'Join a team', [['link', 'Invite link'], ['member_name', 'Your name in it']], 'Join', 'teams_join',
    (r) => el('p', {}, 'Joined ', name(r.team.name), `: ${plural(r.report.received, 'learning')} received.`));
  const restore = sideForm('team-restore', 'Restore from a backup',
    [['path', 'Backup file'], ['key', 'Recovery key'], ['member_name', 'Your name in it', true]], 'Restore', 'teams_restore',
    (r) => el('p', {}, 'Restored ', name(r.team.name), '.'));

  fill(root, el('h2', { class: 'page-title' }, 'Team'),
    el('div', { class: 'columns' }, el('div', { class: 'main' }, list), el('div', { class: 'side' }, create, join, restore)));
  return reload().then(() => { root.dataset.loaded = '1'; });
}
