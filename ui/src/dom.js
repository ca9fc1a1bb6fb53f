// Builds elements from text only: values become text nodes or attributes, never markup, so
// anything the store, an agent or a web page wrote is shown as written. Every text (and an
// input's value) is bounded on its way in, so a page given megabytes (by a store from before its
// interfaces had limits, or by a paired device) still renders at once.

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

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (value === true) node.setAttribute(key, '');
    // An input's value is laid out like its text; the other attributes are the page's own.
    else node.setAttribute(key, key === 'value' ? shortened(value) : String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(shortened(child)));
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
