// Driving the microbrowser through its picture: presses and releases, wheel turns and keys on the
// picture become the browser's own actions. Points travel as fractions of the page's viewport,
// read off the picture by its natural size, so a scaled or letter-boxed picture maps the same.

// Keys the browser presses by name; everything else it is given as typed text.
const PAGE_KEYS = new Set(['Enter', 'Tab', 'Backspace', 'Delete', 'Escape', 'Home', 'End', 'PageUp', 'PageDown',
  'ArrowLeft', 'ArrowUp', 'ArrowRight', 'ArrowDown']);

// Pixels of one wheel line, for wheels that count lines.
const LINE_PIXELS = 40;

// Four decimals: well under a pixel on the widest viewport, and a short request.
function fraction(value) {
  return Math.round(Math.min(1, Math.max(0, value)) * 10000) / 10000;
}

// The point of the page under the window point (clientX, clientY) as {x, y} fractions; null when
// it is off the picture (outside, or on the bars around a picture kept in proportion).
export function picturePoint(frame, clientX, clientY, clamp = false) {
  const box = frame.getBoundingClientRect();
  const width = frame.clientWidth;
  const height = frame.clientHeight;
  const naturalWidth = frame.naturalWidth || width;
  const naturalHeight = frame.naturalHeight || height;
  if (!width || !height || !naturalWidth || !naturalHeight) return null;
  const scale = Math.min(width / naturalWidth, height / naturalHeight);
  const shownWidth = naturalWidth * scale;
  const shownHeight = naturalHeight * scale;
  const x = (clientX - box.left - frame.clientLeft - (width - shownWidth) / 2) / shownWidth;
  const y = (clientY - box.top - frame.clientTop - (height - shownHeight) / 2) / shownHeight;
  if (!clamp && (x < 0 || x > 1 || y < 0 || y > 1)) return null;
  return { x: fraction(x), y: fraction(y) };
}

// The browser action for a key pressed on the picture; null for keys left to the app.
export function keyAction(event) {
  if (event.isComposing) return null;
  if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'a')
    return { action: 'key', key: 'SelectAll' };
  if (event.ctrlKey || event.metaKey || event.altKey) return null;
  // Shift+Tab has no browser key: it takes the focus back to the app, so the keyboard can leave.
  if (event.key === 'Tab' && event.shiftKey) return null;
  if (PAGE_KEYS.has(event.key)) return { action: 'key', key: event.key };
  if ([...event.key].length === 1) return { action: 'type', text: event.key };
  return null;
}

// A wheel turn in CSS pixels: [dx, dy].
function wheelPixels(event, pageHeight) {
  const unit = event.deltaMode === WheelEvent.DOM_DELTA_LINE ? LINE_PIXELS
    : event.deltaMode === WheelEvent.DOM_DELTA_PAGE ? pageHeight : 1;
  return [event.deltaX * unit, event.deltaY * unit];
}

// Sends requests one at a time, in order. Each action waits for the page to settle, so typing and
// wheel turns that come while one is under way are merged into the one waiting behind it.
export function actionQueue(send) {
  const waiting = [];
  let busy = false;

  async function drain() {
    busy = true;
    while (waiting.length > 0) await send(waiting.shift());
    busy = false;
  }

  return (request) => {
    const last = waiting[waiting.length - 1];
    if (last && last.action === 'type' && request.action === 'type') {
      last.text += request.text;
    } else if (last && last.action === 'wheel' && request.action === 'wheel') {
      Object.assign(last, { x: request.x, y: request.y, dx: last.dx + request.dx, dy: last.dy + request.dy });
    } else {
      waiting.push({ ...request });
    }
    if (!busy) drain();
  };
}

// Listens on the picture: a press and its release become "mouse" down and up, a wheel turn
// "wheel", keys while the picture has the focus "key" or "type". `live()` tells whether a page
// is open to drive; `drive` takes each request.
export function drivePicture(frame, live, drive) {
  let pressed = null;
  frame.tabIndex = 0;
  frame.draggable = false;

  frame.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || !live()) return;
    event.preventDefault();
    frame.focus();
    const point = picturePoint(frame, event.clientX, event.clientY);
    if (!point) return;
    pressed = event.pointerId;
    try {
      frame.setPointerCapture(event.pointerId);
    } catch {
      // A pointer the window does not know cannot be held; its release still comes here.
    }
    drive({ action: 'mouse', kind: 'down', ...point });
  });

  const release = (event) => {
    if (pressed === null || event.pointerId !== pressed) return;
    pressed = null;
    drive({ action: 'mouse', kind: 'up', ...picturePoint(frame, event.clientX, event.clientY, true) });
  };
  frame.addEventListener('pointerup', release);
  frame.addEventListener('pointercancel', release);

  frame.addEventListener('wheel', (event) => {
    if (!live()) return;
    const point = picturePoint(frame, event.clientX, event.clientY);
    if (!point) return;
    event.preventDefault();
    const [dx, dy] = wheelPixels(event, frame.naturalHeight || 800);
    drive({ action: 'wheel', ...point, dx, dy });
  });

  frame.addEventListener('keydown', (event) => {
    if (!live()) return;
    const request = keyAction(event);
    if (!request) return;
    event.preventDefault();
    drive(request);
  });
}
