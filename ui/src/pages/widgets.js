// Pieces shared by the pages: a labelled control in an aligned form, a form whose inputs become
// one command's arguments, a status chip, the row-actions menu, a QR code picture, the one writer
// of times as local date and time, counted words, and the words people read for the values the
// app keeps as identifiers.
import { el } from '../dom.js';

// One row of an aligned form (class "form-grid" on its parent): the label in the first column,
// the control (and a hint under it) in the second.
export function field(label, input, hint = null) {
  return el('label', { class: 'field' }, el('span', { class: 'label' }, label),
    el('span', { class: 'control' }, input, hint ? el('span', { class: 'hint' }, hint) : null));
}

// A form with an input per [name, label, optional, input] of `fields` (a text input unless one is
// given), in aligned rows; on submit `action` gets the arguments object, blank optional inputs
// left out, and the submit button, which shows the action's progress.
export function argsForm(id, title, fields, submit, action) {
  const inputs = Object.fromEntries(fields.map(([name, , , input]) => [name, input || el('input', { name })]));
  const button = el('button', { type: 'submit', class: 'primary' }, submit);
  return el('form', { id, class: 'card form', onsubmit: (e) => {
    e.preventDefault();
    const args = {};
    for (const [name, , optional] of fields)
      if (!optional || inputs[name].value.trim() !== '') args[name] = inputs[name].value;
    action(args, button);
  } }, title ? el('h3', {}, title) : null,
  el('div', { class: 'form-grid' }, fields.map(([name, label, optional]) =>
    field(label, inputs[name], optional ? 'Optional' : null))),
  el('div', { class: 'form-actions' }, button));
}

// A short status word in a pill; `tone` is "ok", "warn", "bad", "busy" or "muted".
export function chip(text, tone = 'muted', attrs = {}) {
  return el('span', { class: 'chip', dataset: { tone }, ...attrs }, text);
}

// The actions of one row behind a "⋯" button: `items` are [label, onclick, attrs] (null items
// are left out); choosing one closes the menu. A row with no actions gets no menu.
export function rowMenu(label, items) {
  const shown = items.filter(Boolean);
  if (shown.length === 0) return null;
  const menu = el('details', { class: 'menu' });
  menu.append(el('summary', { 'aria-label': label, title: label }, '⋯'),
    el('div', { class: 'menu-items', role: 'menu' }, shown.map(([text, onclick, attrs = {}]) =>
      el('button', { type: 'button', role: 'menuitem', ...attrs, onclick: (e) => { menu.open = false; onclick(e); } }, text))));
  return menu;
}

// An open menu closes when the pointer or the focus goes elsewhere, or on Escape.
document.addEventListener('pointerdown', (e) => {
  for (const open of document.querySelectorAll('details.menu[open]')) if (!open.contains(e.target)) open.open = false;
});
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  for (const open of document.querySelectorAll('details.menu[open]')) {
    open.open = false;
    open.querySelector('summary').focus();
  }
});

// A QR code that the app drew as SVG, shown as a picture so nothing in it can run.
export function qrPicture(svg, label) {
  return el('img', { class: 'qr', alt: label, src: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}` });
}

function pad(n) {
  return String(n).padStart(2, '0');
}

// An RFC 3339 instant (or milliseconds since 1970) as local date and time; the value as it stands
// when it is not one. Digits past the millisecond (the app writes nanoseconds) are let go first,
// as not every engine reads them.
export function localTime(instant) {
  const at = new Date(typeof instant === 'string' ? instant.replace(/(T\d\d:\d\d:\d\d\.\d{3})\d+/, '$1') : instant);
  if (Number.isNaN(at.getTime())) return String(instant);
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${pad(at.getHours())}:${pad(at.getMinutes())}`;
}

// `n` with its noun: "1 file", "2 files", "1,204 files"; `many` for nouns with another plural.
export function plural(n, one, many = `${one}s`) {
  const count = Number(n) || 0;
  return `${count.toLocaleString('en-US')} ${count === 1 ? one : many}`;
}

// Identifiers whose word is not the identifier itself.
const WORDS = { todo: 'To do' };

// A status or a choice as people read it: "in_progress" as "In progress".
export function wordFor(value) {
  const text = String(value ?? '');
  if (Object.hasOwn(WORDS, text)) return WORDS[text];
  const spaced = text.replace(/_/g, ' ');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}
