// Pieces shared by the pages: a labelled input, a form whose inputs become one command's
// arguments, a QR code picture, the one writer of times as local date and time, and the words
// people read for the values the app keeps as identifiers.
import { el } from '../dom.js';

export function field(label, input) {
  return el('label', { class: 'field' }, label, ' ', input);
}

// A form with a text input per [name, label, optional] of `fields`; on submit `action` gets the
// arguments object, blank optional inputs left out.
export function argsForm(id, title, fields, submit, action) {
  const inputs = Object.fromEntries(fields.map(([name]) => [name, el('input', { name })]));
  return el('form', { id, onsubmit: (e) => {
    e.preventDefault();
    const args = {};
    for (const [name, , optional] of fields)
      if (!optional || inputs[name].value.trim() !== '') args[name] = inputs[name].value;
    action(args);
  } }, title ? el('h3', {}, title) : null, fields.map(([name, label]) => field(label, inputs[name])),
  el('button', { type: 'submit' }, submit));
}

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

// Identifiers whose word is not the identifier itself.
const WORDS = { todo: 'To do' };

// A status or a choice as people read it: "in_progress" as "In progress".
export function wordFor(value) {
  const text = String(value ?? '');
  if (Object.hasOwn(WORDS, text)) return WORDS[text];
  const spaced = text.replace(/_/g, ' ');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}
