// Asking before an action that takes something away: one dialog that names the action, says
// what goes and what stays, and puts the action's own word on its button. Cancel has the focus,
// so Enter or Escape at once changes nothing.
import { el } from './dom.js';

// `title` asks the question; `goes` and `stays` are texts or elements (either may be left out),
// `note` a further word; `confirm` labels the button that acts. Resolves true when the user
// chose it, false otherwise.
export function confirmAction({ title, goes = null, stays = null, note = null, confirm }) {
  return new Promise((resolve) => {
    const cancelButton = el('button', { type: 'button', class: 'cancel' }, 'Cancel');
    const confirmButton = el('button', { type: 'button', class: 'danger confirm' }, confirm);
    const dialog = el('dialog', { class: 'confirm-dialog', 'aria-labelledby': 'confirm-title' },
      el('h3', { id: 'confirm-title' }, title),
      goes ? el('p', { class: 'goes' }, el('strong', {}, 'Goes: '), goes) : null,
      stays ? el('p', { class: 'stays' }, el('strong', {}, 'Stays: '), stays) : null,
      note ? el('p', { class: 'note' }, note) : null,
      el('div', { class: 'form-actions' }, cancelButton, confirmButton));
    let answer = false;
    const finish = (value) => { answer = value; dialog.close(); };
    cancelButton.addEventListener('click', () => finish(false));
    confirmButton.addEventListener('click', () => finish(true));
    dialog.addEventListener('close', () => { dialog.remove(); resolve(answer); });
    document.body.append(dialog);
    dialog.showModal();
    cancelButton.focus();
  });
}
