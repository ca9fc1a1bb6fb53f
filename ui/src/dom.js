// Builds elements from text only: values become text nodes or attributes, never markup, so
// anything the store, an agent or a web page wrote is shown as written. Every text (and an
// input's value) is bounded on its way in, so a page given megabytes (by a store from before its
// interfaces had limits, or by a paired device) still renders at once. No text a page shows can
// steer how the page reads: the characters that would (controls, bidirectional overrides and
// isolates, line and paragraph separators) show as visible escapes, and a stored text placed
// among the page's own words goes in through `stored`, which keeps its direction to itself.

// The most characters of one text a page shows.
export const TEXT_LIMIT = 20000;
// The most characters of a title or a name, shown in a heading or a list's row.
export const TITLE_LIMIT = 1000;

// `text` as shown: at most `limit` characters, the last of them "…" when it was cut.
export function shortened(text, limit = TEXT_LIMIT) {
  const s = String(text);
  if (s.length <= limit) return s;
  let end = limit - 1;
  // A character outside the BMP is two code units: it is kept whole or left out.
  const last = s.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${s.slice(0, end)}…`;
}

// The characters that change how a text reads instead of being read: the C0 controls but tab and
// line feed, DEL, the C1 controls, the bidirectional marks, embeddings, overrides and isolates,
// and the line and paragraph separators. The same set the command line keeps off a terminal.
const STEERING = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/g;

function escape(c) {
  return `\\u${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}`;
}

// `text` with each steering character as a visible escape ("\u202E"); a carriage return that
// ends a line is dropped, as the line feed after it ends the line anyway.
export function visible(text) {
  return String(text).replace(/\r\n/g, '\n').replace(STEERING, escape);
}

// A text the store, an agent, a teammate or a web page wrote, set among the page's own words:
// its direction is its own (an isolate), so a right-to-left name reorders nothing around it.
export function stored(text, limit = TEXT_LIMIT) {
  return el('bdi', {}, shortened(text ?? '', limit));
}

// The attributes whose text people read.
const READ_ATTRIBUTES = new Set(['title', 'alt', 'placeholder', 'aria-label']);

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (value === true) node.setAttribute(key, '');
    // An input's value is laid out like its text and edited as it stands; the attributes people
    // read show as text does; the others are the page's own.
    else if (key === 'value') node.setAttribute(key, shortened(value));
    else node.setAttribute(key, READ_ATTRIBUTES.has(key) ? visible(shortened(value)) : String(value));
  }
  append(node, children);
  return node;
}

// A text area's text is the value it edits, kept as it stands; every other text is shown.
function append(node, children) {
  const edited = node.tagName === 'TEXTAREA';
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    if (child instanceof Node) node.append(child);
    else node.append(document.createTextNode(edited ? shortened(child) : visible(shortened(child))));
  }
}

// Replaces the children of `node`.
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

// A line that tells what went wrong, with the error's own text.
export function errorLine(error) {
  return el('p', { class: 'error', role: 'alert' }, error instanceof Error ? error.message : String(error));
}

// What withErrorLine can be told to give for work that failed, where any answer, null too, may
// come from work that went through.
export const FAILED = Symbol('failed');

// Runs `work` with the message line cleared first; its error goes to the message line instead of
// being thrown. The answer, or `failed` when it failed.
export async function withErrorLine(message, work, failed = undefined) {
  fill(message);
  try {
    return await work();
  } catch (error) {
    fill(message, errorLine(error));
    return failed;
  }
}

// Runs `work` while `control` shows that it is under way: disabled and busy, and with `busyText`
// (when given) in place of its label, beside a spinner, until the work ends either way. The
// work's answer; its error is thrown on.
export async function working(control, work, busyText = null) {
  const label = [...control.childNodes];
  control.disabled = true;
  control.setAttribute('aria-busy', 'true');
  if (busyText) fill(control, el('span', { class: 'spinner', 'aria-hidden': 'true' }), busyText);
  try {
    return await work();
  } finally {
    control.disabled = false;
    control.removeAttribute('aria-busy');
    if (busyText) control.replaceChildren(...label);
  }
}
