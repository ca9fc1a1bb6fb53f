// Pieces shared by the Team, Library and Settings pages: a labelled input, a form whose inputs
// become one command's arguments, and a QR code picture.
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
