// xterm's DOM renderer writes its styles as <style> text and style attributes, both of which
// the app's content-security policy blocks. Styles set through the CSSOM are not blocked, so the
// text of each <style> xterm adds is carried over into a constructed style sheet, and the style
// attributes of the spans it draws are applied through `style.cssText`.

const mirrored = new Map(); // xterm's <style> element -> its constructed copy

function adopt(styleElement) {
  if (mirrored.has(styleElement)) return;
  const sheet = new CSSStyleSheet();
  mirrored.set(styleElement, sheet);
  const copy = () => sheet.replaceSync(styleElement.textContent || '');
  copy();
  new MutationObserver(copy).observe(styleElement, { childList: true, characterData: true, subtree: true });
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}

function drop(styleElement) {
  const sheet = mirrored.get(styleElement);
  if (!sheet) return;
  mirrored.delete(styleElement);
  document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== sheet);
}

function applyInlineStyles(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return;
  if (node.tagName === 'STYLE') {
    adopt(node);
    return;
  }
  const styled = node.hasAttribute('style') ? [node] : [];
  for (const el of [...styled, ...node.querySelectorAll('[style]')]) el.style.cssText = el.getAttribute('style');
  for (const style of node.querySelectorAll('style')) adopt(style);
}

// Watches `container` (the element a terminal was opened in); returns the function that stops.
export function keepTerminalStyles(container) {
  applyInlineStyles(container);
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) applyInlineStyles(node);
      for (const node of record.removedNodes)
        if (node.nodeType === Node.ELEMENT_NODE) {
          if (node.tagName === 'STYLE') drop(node);
          else for (const style of node.querySelectorAll('style')) drop(style);
        }
    }
  });
  observer.observe(container, { childList: true, subtree: true });
  return () => {
    observer.disconnect();
    for (const style of container.querySelectorAll('style')) drop(style);
  };
}
