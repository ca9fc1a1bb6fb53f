// Word of an action's outcome where the control that asked has no room for it (a row of a long
// list, a menu that has closed): a stack in the window's lower corner, above whatever the page
// scrolls. A toast stays until it is closed, so nothing is lost while one looks elsewhere; one
// that only confirms (`fleeting`) leaves by itself after a few seconds, but not while the pointer
// or the focus is on it.
import { el, errorLine, fill } from './dom.js';

const FLEETING_MS = 5000;

function region() {
  let box = document.getElementById('toasts');
  if (!box) {
    box = el('div', { id: 'toasts', 'aria-live': 'polite' });
    document.body.append(box);
  }
  return box;
}

// Shows `body` (a text or elements); `tone` is "info", "ok" or "error". `action` is [label,
// onclick]: a button that runs it and closes the toast. Returns the toast, whose close() takes
// it away.
export function toast(body, { tone = 'info', fleeting = false, action = null } = {}) {
  const box = el('div', { class: 'toast', role: tone === 'error' ? 'alert' : 'status', dataset: { tone } });
  const close = () => box.remove();
  box.close = close;
  fill(box, el('div', { class: 'toast-body' }, body),
    action ? el('button', { type: 'button', class: 'toast-action', onclick: () => { close(); action[1](); } }, action[0]) : null,
    el('button', { type: 'button', class: 'toast-close', 'aria-label': 'Close', title: 'Close', onclick: close }, '×'));
  region().append(box);
  if (fleeting) {
    let timer = null;
    const later = () => { clearTimeout(timer); timer = setTimeout(() => { if (!box.matches(':hover, :focus-within')) close(); else later(); }, FLEETING_MS); };
    later();
  }
  return box;
}

// An action's error, kept until it is read and closed.
export function errorToast(error) {
  return toast(errorLine(error), { tone: 'error' });
}
