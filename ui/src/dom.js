// Builds elements from text only: values become text nodes or attributes, never markup, so
// anything the store, an agent or a web page wrote is shown as written.

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (value === true) node.setAttribute(key, '');
    else node.setAttribute(key, String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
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
