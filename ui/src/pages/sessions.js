// Sessions: the session workbench's sessions, a form that starts new ones, and the chosen
// session: its title (which can be renamed), its terminal (drawn by xterm from the session's
// output and typed into as raw input) or its chat, the prompt box, the question or permission it
// waits on, the files it touched with their search, its folder with the file operations, and an
// editor for its files. Below them, the history of sessions with its search, and the permissions
// overview. A session that has ended offers Restart in place of the prompt box; closing one asks
// first.
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { invoke, onAppEvent } from '../client.js';
import { el, fill, errorLine, withErrorLine, stored, working, TITLE_LIMIT } from '../dom.js';
import { confirmAction } from '../confirm.js';
import { errorToast } from '../toast.js';
import { chip, wordFor } from './widgets.js';
import { fileEditor } from './session_file_editor.js';
import { fileSearch } from './session_file_search.js';
import { folderBrowser } from './session_folder.js';
import { historySection } from './session_history.js';
import { permissionsSection } from './session_permissions.js';

const ROWS = 30;
// The fewest columns a terminal is given, however narrow its view.
const MIN_COLS = 20;
const DECISIONS = [['allow', 'Allow'], ['allow_session', 'Allow for this session'], ['deny', 'Deny']];

function session(name, args = {}) {
  return invoke('session', { name, args });
}

function bytesOf(base64) {
  const text = atob(base64 || '');
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

function sessionKind(s) {
  if (s.shell) return 'shell';
  if (s.custom_command) return 'command';
  return s.engine || s.claude_agent || 'agent';
}

// A session's status as a chip people read.
const STATUS_WORDS = {
  starting: ['Starting', 'busy'], ready: ['Ready', 'ok'], busy: ['Working', 'ok'], waiting: ['Waiting for you', 'warn'],
  stopped: ['Stopped', 'muted'], exited: ['Exited', 'muted'],
};
const ENDED = new Set(['stopped', 'exited']);

function statusChip(status) {
  const [word, tone] = STATUS_WORDS[status] ?? [wordFor(status), 'muted'];
  return chip(word, tone, { class: 'chip status', dataset: { status } });
}

// The bidirectional controls in UTF-8 (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069): a terminal's cells are laid out as the program placed them, so these are dropped from
// its output rather than let reorder a row. They take no cell, so nothing else moves.
function isBidiControl(bytes, i) {
  const [a, b, c] = [bytes[i], bytes[i + 1], bytes[i + 2]];
  if (a === 0xd8) return b === 0x9c ? 2 : 0;
  if (a !== 0xe2) return 0;
  if (b === 0x80 && ((c >= 0x8e && c <= 0x8f) || (c >= 0xaa && c <= 0xae))) return 3;
  if (b === 0x81 && c >= 0xa6 && c <= 0xa9) return 3;
  return 0;
}

// `bytes` without bidirectional controls; `held` is the start of a sequence that the previous
// chunk ended in. Returns [bytes to draw, bytes to hold for the next chunk].
export function withoutBidiControls(held, bytes) {
  const all = held.length ? Uint8Array.from([...held, ...bytes]) : bytes;
  const out = [];
  let i = 0;
  for (; i < all.length; i++) {
    const rest = all.length - i;
    // A lead byte whose sequence goes on in the next chunk waits for it.
    if ((all[i] === 0xd8 && rest < 2) || (all[i] === 0xe2 && rest < 3)) break;
    const skip = isBidiControl(all, i);
    if (skip) i += skip - 1;
    else out.push(all[i]);
  }
  return [Uint8Array.from(out), all.subarray(i)];
}

// The terminal of one session. Output arrives as byte chunks numbered by their offset in the
// session's output; the retained output is read first and chunks already in it are skipped. Its
// columns are as many as its view has room for, and follow the view's width; the program is told
// each change.
class SessionTerminal {
  constructor(host, id) {
    this.id = id;
    this.host = host;
    this.next = null; // offset of the next byte to draw; null until the retained output is in
    this.waiting = [];
    this.held = new Uint8Array(0); // the start of a character the last chunk cut
    this.term = new Terminal({ cols: 80, rows: ROWS, scrollback: 5000, convertEol: false });
    this.term.open(host);
    this.fit();
    this.resized = new ResizeObserver(() => {
      if (this.fit()) session('resize', { id, cols: this.term.cols, rows: ROWS }).catch(() => {});
    });
    this.resized.observe(host);
    // Keystrokes go to the program as typed, in order.
    this.term.onData((data) => session('write', { id, data }).catch(() => {}));
    this.term.onBinary((data) => session('write', { id, data }).catch(() => {}));
  }

  // Gives the terminal the columns its host's width holds, measured by the width its columns
  // take now; true when that changed them.
  fit() {
    const screen = this.host.querySelector('.xterm-screen');
    const column = screen ? screen.getBoundingClientRect().width / this.term.cols : 0;
    if (!(column > 0)) return false;
    const style = getComputedStyle(this.host);
    const room = this.host.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const cols = Math.max(MIN_COLS, Math.floor(room / column));
    if (cols === this.term.cols) return false;
    this.term.resize(cols, ROWS);
    return true;
  }

  async load() {
    session('resize', { id: this.id, cols: this.term.cols, rows: ROWS }).catch(() => {});
    const snapshot = await session('pty_snapshot', { id: this.id });
    this.next = snapshot.offset;
    this.draw(bytesOf(snapshot.data));
    const waiting = this.waiting.splice(0);
    for (const chunk of waiting) this.output(chunk);
  }

  output({ offset, data }) {
    if (this.next === null) {
      this.waiting.push({ offset, data });
      return;
    }
    let bytes = bytesOf(data);
    if (offset < this.next) bytes = bytes.subarray(Math.min(bytes.length, this.next - offset));
    if (bytes.length === 0) return;
    this.next = Math.max(this.next, offset) + bytes.length;
    this.draw(bytes);
  }

  // The host's data-drawn is the output offset xterm has taken in, for whoever times drawing.
  draw(bytes) {
    const end = this.next;
    const [shown, held] = withoutBidiControls(this.held, bytes);
    this.held = held;
    this.term.write(shown, () => { this.host.dataset.drawn = String(end); });
  }

  // A new process: its offsets start again at 0.
  reset() {
    this.term.reset();
    this.held = new Uint8Array(0);
    if (this.next !== null) this.next = 0;
    else this.waiting.length = 0;
  }

  dispose() {
    this.resized.disconnect();
    this.term.dispose();
  }
}

function chatItem(item, seq, respond) {
  const box = (...children) => el('li', { class: `chat-item ${item.kind}`, dataset: { seq, kind: item.kind } }, ...children);
  switch (item.kind) {
    case 'user':
      return box(el('span', { class: 'who' }, 'You: '), el('span', { class: 'text' }, stored(item.text)));
    case 'text':
    case 'notice':
      return box(el('span', { class: 'text' }, item.text));
    case 'tool_use':
      return box(el('span', { class: 'tool' }, item.name), ' ', el('code', { class: 'input' }, JSON.stringify(item.input)));
    case 'tool_result':
      return box(el('pre', { class: item.is_error ? 'text error' : 'text' },
        typeof item.content === 'string' ? item.content : JSON.stringify(item.content)));
    case 'done':
      return box(el('span', { class: item.is_error ? 'text error' : 'text' },
        item.result ?? (item.denied ? 'Stopped: a permission was denied' : 'Done')),
        item.input_tokens != null ? el('span', { class: 'meta' }, ` · ${item.input_tokens} in, ${item.output_tokens ?? 0} out`) : null);
    case 'permission':
      return box(el('span', { class: 'tool' }, item.tool_name), ' ',
        item.description ? el('span', { class: 'text' }, item.description) : null, ' ',
        el('code', { class: 'input' }, JSON.stringify(item.input)),
        item.decision
          ? el('span', { class: 'decision' }, ` · ${item.decision}`)
          : el('span', { class: 'row answers' }, DECISIONS.map(([decision, label]) =>
            el('button', { type: 'button', dataset: { decision }, onclick: () => respond(item.request_id, decision) }, label))));
    default:
      return box(el('span', { class: 'text' }, JSON.stringify(item)));
  }
}

export function sessionsPage(root) {
  const message = el('div', { class: 'message' });
  const listBox = el('ul', { id: 'session-list', class: 'sessions' });
  const createForm = el('form', { id: 'create-session', class: 'row' });
  const detail = el('section', { id: 'session-detail', 'aria-label': 'Session' });
  let sessions = [];
  let settings = {};
  let chosen = null; // { id, terminal, chat, chatBox, filesBox, questionBox, editor, folder }

  function shown() {
    return detail.isConnected;
  }

  const attempt = (work) => withErrorLine(message, work);

  // --- The list -----------------------------------------------------------------------------
  function renderList() {
    if (sessions.length === 0) {
      fill(listBox, el('li', { class: 'empty' }, 'No sessions yet.'));
      return;
    }
    fill(listBox, sessions.map((s) => el('li', {
      class: 'session', dataset: { id: s.id, status: s.status, mode: s.mode }, 'aria-current': chosen && chosen.id === s.id ? 'true' : null,
    },
    el('button', { type: 'button', class: 'open', onclick: () => choose(s.id) }, el('span', { class: 'title' }, stored(s.title, TITLE_LIMIT))),
    el('div', { class: 'session-facts' }, statusChip(s.status), el('span', { class: 'meta kind' }, sessionKind(s))),
    el('div', { class: 'meta cwd' }, stored(s.cwd)),
    el('div', { class: 'row' },
      ENDED.has(s.status) ? el('button', { type: 'button', class: 'restart', onclick: () => restart(s.id) }, 'Restart') : null,
      el('button', { type: 'button', class: 'close', onclick: () => closeSession(s) }, 'Close')))));
  }

  async function restart(id) {
    try {
      await session('restart', { id });
    } catch (error) {
      errorToast(error);
    }
  }

  async function reload() {
    const reply = await session('list');
    sessions = reply.sessions || [];
    settings = reply.settings || {};
    renderList();
    return reply;
  }

  async function closeSession(s) {
    const id = s.id;
    const sure = await confirmAction({
      title: 'Close this session?',
      goes: ['“', stored(s.title, TITLE_LIMIT), `”: its ${ENDED.has(s.status) ? 'tab' : `program (${sessionKind(s)}) is ended, and its tab`} leaves this list.`],
      stays: ['Its folder ', stored(s.cwd), ' and every file in it, and the session in History below, where it can be opened again.'],
      confirm: 'Close session',
    });
    if (!sure) return;
    try {
      await session('close', { id });
    } catch (error) {
      errorToast(error);
    }
    if (chosen && chosen.id === id) unchoose();
    await reload().catch((error) => fill(message, errorLine(error)));
  }

  // --- Creating -----------------------------------------------------------------------------
  function renderCreate(engines, agents) {
    const choices = [
      el('option', { value: 'agent:' }, 'Agent (default)'),
      engines.filter((e) => e.installed && e.id !== 'claude').map((e) => el('option', { value: `engine:${e.id}` }, e.label)),
      agents.map((a) => el('option', { value: `claude_agent:${a.name}` }, `Agent: ${a.name}`)),
      (settings.custom_commands || []).map((c) => el('option', { value: `command:${c.id}` }, `Command: ${c.label}`)),
      el('option', { value: 'shell:' }, 'Shell'),
      el('option', { value: 'worktree:' }, 'Agent in a new worktree'),
    ];
    fill(createForm,
      el('select', { name: 'kind', 'aria-label': 'What to start' }, ...choices),
      el('input', { name: 'cwd', placeholder: 'Folder (default if empty)', 'aria-label': 'Folder' }),
      el('button', { type: 'submit', class: 'primary' }, 'New session'));
  }

  createForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const kind = createForm.elements.kind.value;
    const at = kind.indexOf(':');
    const [what, name] = [kind.slice(0, at), kind.slice(at + 1)];
    const cwd = createForm.elements.cwd.value.trim();
    const args = cwd ? { cwd } : {};
    const call = {
      agent: ['create', args],
      engine: ['create_engine', { ...args, engine: name }],
      claude_agent: ['create_agent', { ...args, agent: name }],
      command: ['create_command', { ...args, id: name }],
      shell: ['create_shell', args],
      worktree: ['create_worktree', args],
    }[what];
    const reply = await attempt(() => session(...call));
    if (!reply) return;
    await reload().catch((error) => fill(message, errorLine(error)));
    choose(reply.session.id);
  });

  // --- The chosen session -------------------------------------------------------------------
  function unchoose() {
    if (chosen && chosen.terminal) chosen.terminal.dispose();
    chosen = null;
    fill(detail);
    for (const key of Object.keys(detail.dataset)) delete detail.dataset[key];
  }

  function renderQuestion(s) {
    const q = s && s.prompt;
    if (!chosen) return;
    if (!q) {
      fill(chosen.questionBox);
      return;
    }
    fill(chosen.questionBox, el('p', { class: 'question' }, q.question),
      q.detail ? el('p', { class: 'meta' }, q.detail) : null,
      el('div', { class: 'row answers' }, q.options.map((o) =>
        el('button', { type: 'button', dataset: { key: o.key }, onclick: () => withErrorLine(chosen.note, () => session('answer', { id: s.id, key: o.key })) }, o.label))));
  }

  function renderChat() {
    const respond = (request_id, decision) => withErrorLine(chosen.note, () => session('respond', { id: chosen.id, request_id, decision }));
    fill(chosen.chatBox, chosen.chat.map((item, seq) => item && chatItem(item, seq, respond)));
    chosen.chatBox.scrollTop = chosen.chatBox.scrollHeight;
  }

  async function loadChat(c) {
    const reply = await session('chat_log', { id: c.id });
    if (chosen !== c) return;
    c.chat = reply.items || [];
    c.chatLoaded = true;
    for (const [seq, item] of c.chatWaiting.splice(0)) c.chat[seq] = item;
    renderChat();
  }

  async function loadFiles(c) {
    const reply = await session('files', { id: c.id });
    if (chosen !== c) return;
    fill(c.filesBox, el('h3', {}, 'Files'), reply.files.length === 0 ? el('p', { class: 'empty' }, 'No files yet.') :
      el('ul', { class: 'files' }, reply.files.map((f) => el('li', { class: 'file', dataset: { path: f.path } },
        el('button', { type: 'button', class: 'name', onclick: () => c.editor.open(f.path) }, f.display || f.path),
        el('span', { class: 'meta' }, ` ${['read', 'edited', 'written'].filter((k) => f[k]).join(', ')}${f.exists ? '' : ' · deleted'}`)))));
  }

  function choose(id) {
    const s = sessions.find((x) => x.id === id);
    if (!s) return;
    unchoose();
    const c = { id, mode: s.mode, chat: [], chatWaiting: [], chatLoaded: false,
      chatBox: el('ol', { class: 'chat', 'aria-label': 'Chat' }),
      termHost: el('div', { class: 'terminal' }),
      questionBox: el('div', { class: 'screen-question' }),
      filesBox: el('div', { class: 'session-files' }),
      promptBox: el('div', { class: 'prompt-box' }),
      note: el('div', { class: 'message' }),
      editor: fileEditor(session, id) };
    c.folder = folderBrowser(session, id, c.editor.open);
    chosen = c;
    fill(detail, el('div', { class: 'row session-head' }, el('h3', { class: 'session-title' }, stored(s.title, TITLE_LIMIT)), renameForm(id)),
      c.questionBox,
      s.mode === 'chat' ? c.chatBox : c.termHost,
      c.promptBox,
      c.note,
      c.filesBox,
      fileSearch(session, id, c.editor.open),
      c.folder.box,
      c.editor.box);
    detail.dataset.id = id;
    detail.dataset.mode = s.mode;
    renderList();
    renderQuestion(s);
    renderPrompt(s);
    session('set_active', { id }).catch(() => {});
    if (s.mode === 'chat') {
      loadChat(c).catch((error) => fill(c.chatBox, errorLine(error)));
    } else {
      c.terminal = new SessionTerminal(c.termHost, id);
      c.terminal.load().then(() => { detail.dataset.terminal = 'ready'; }, (error) => fill(c.note, errorLine(error)));
    }
    loadFiles(c).catch((error) => fill(c.filesBox, errorLine(error)));
  }

  // Under the chosen session's view: the prompt box of a running agent, or word that the session
  // has ended, with Restart; a running shell or command takes its input in the terminal.
  function renderPrompt(s) {
    const c = chosen;
    if (!c || c.id !== s.id) return;
    const act = (work) => withErrorLine(c.note, work);
    if (ENDED.has(s.status)) {
      fill(c.promptBox, el('div', { class: 'ended' }, `This session has ${s.status === 'exited' ? 'exited' : 'stopped'}.`,
        el('button', { type: 'button', class: 'restart', onclick: () => act(() => session('restart', { id: s.id })) }, 'Restart')));
      return;
    }
    if (!s.agent) {
      fill(c.promptBox);
      return;
    }
    if (c.promptBox.querySelector('.prompt-form')) return;
    const send = el('button', { type: 'submit', class: 'primary' }, 'Send');
    const promptForm = el('form', { class: 'prompt-form row' },
      el('textarea', { name: 'text', 'aria-label': 'Prompt', placeholder: 'Ask the agent…' }),
      el('div', { class: 'row' }, send,
        el('button', { type: 'button', class: 'interrupt', onclick: () => act(() => session('interrupt', { id: s.id })) }, 'Interrupt')));
    promptForm.addEventListener('submit', async (e) => {
      e.preventDefault();
      const text = promptForm.elements.text.value;
      if (!text.trim()) return;
      if ((await act(() => working(send, () => session('send', { id: s.id, text })))) !== undefined) promptForm.elements.text.value = '';
    });
    fill(c.promptBox, promptForm);
  }

  // A button that turns into the form renaming session `id`.
  function renameForm(id) {
    const title = el('input', { name: 'title', 'aria-label': 'New title' });
    const form = el('form', { class: 'rename-form row', hidden: true }, title,
      el('button', { type: 'submit' }, 'Rename'),
      el('button', { type: 'button', class: 'cancel', onclick: () => { form.hidden = true; start.hidden = false; } }, 'Cancel'));
    const start = el('button', { type: 'button', class: 'rename', onclick: () => {
      title.value = sessions.find((x) => x.id === id)?.title ?? '';
      form.hidden = false;
      start.hidden = true;
      title.focus();
    } }, 'Rename');
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if ((await withErrorLine(chosen.note, () => session('rename', { id, title: title.value }))) === undefined) return;
      form.hidden = true;
      start.hidden = false;
      // The title as the app keeps it (trimmed); its "title" event says the same.
      await reload().catch((error) => fill(message, errorLine(error)));
      const s = sessions.find((x) => x.id === id);
      if (s && chosen && chosen.id === id) fill(detail.querySelector('.session-title'), stored(s.title, TITLE_LIMIT));
    });
    return [start, form];
  }

  async function reopened(s) {
    await reload().catch((error) => fill(message, errorLine(error)));
    choose(s.id);
  }

  // --- Events, in the order the app sent them -------------------------------------------------
  function changeSession(id, change) {
    const s = sessions.find((x) => x.id === id);
    if (!s) return;
    Object.assign(s, change);
    renderList();
    if (chosen && chosen.id === id) {
      if (change.title !== undefined) fill(detail.querySelector('.session-title'), stored(s.title, TITLE_LIMIT));
      if (change.prompt !== undefined) renderQuestion(s);
      if (change.status !== undefined) renderPrompt(s);
      // The view follows the session between terminal and chat.
      if (change.mode !== undefined && change.mode !== chosen.mode) choose(id);
    }
  }

  function onSessionEvent(ev) {
    if (!shown()) {
      stop();
      return;
    }
    if (!ev || typeof ev.type !== 'string') return;
    const mine = chosen && chosen.id === ev.id;
    switch (ev.type) {
      case 'pty':
        if (mine && chosen.terminal) chosen.terminal.output(ev);
        break;
      case 'pty_reset':
        if (mine && chosen.terminal) chosen.terminal.reset();
        break;
      case 'chat':
      case 'chat_update':
        if (!mine) break;
        if (!chosen.chatLoaded) chosen.chatWaiting.push([ev.seq, ev.item]);
        else {
          chosen.chat[ev.seq] = ev.item;
          renderChat();
        }
        break;
      case 'chat_reset':
        if (mine && chosen.mode === 'chat') {
          chosen.chat = [];
          chosen.chatLoaded = false;
          loadChat(chosen).catch((error) => fill(chosen.chatBox, errorLine(error)));
        }
        break;
      case 'sessions_changed':
        reload().catch((error) => fill(message, errorLine(error)));
        break;
      case 'title':
        changeSession(ev.id, { title: ev.title });
        break;
      case 'status':
        changeSession(ev.id, { status: ev.status, mode: ev.mode });
        break;
      case 'prompt':
        changeSession(ev.id, { prompt: ev.prompt });
        break;
      case 'files':
        if (mine) {
          loadFiles(chosen).catch(() => {});
          chosen.folder.refresh();
          chosen.editor.check();
        }
        break;
      default:
        break;
    }
  }

  const unsubscribe = onAppEvent('session', onSessionEvent);
  function stop() {
    unsubscribe();
    unchoose();
  }

  const permissionsBox = permissionsSection(session, () => {
    const s = chosen && sessions.find((x) => x.id === chosen.id);
    return s ? s.cwd : null;
  });
  fill(root, el('div', { class: 'page-head' }, el('h2', { class: 'page-title' }, 'Sessions'), createForm), message,
    el('div', { class: 'sessions-layout' }, listBox, detail),
    historySection(session, { openSession: choose, reopened }),
    permissionsBox);
  renderCreate([], []);
  return Promise.all([
    reload().then((reply) => {
      const first = reply.active || (sessions[0] && sessions[0].id);
      if (first && !chosen) choose(first);
    }),
    Promise.all([
      session('engines').then((r) => r.engines || [], () => []),
      session('agents').then((r) => r.agents || [], () => []),
    ]),
  ]).then(([, [engines, agents]]) => renderCreate(engines, agents), (error) => fill(message, errorLine(error)))
    .then(() => { root.dataset.loaded = '1'; });
}
