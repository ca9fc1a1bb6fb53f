// The UI's production build: the frame's script and style sheet, and a module (with its style
// sheet, if it has one) for each page loaded when first shown, all under /assets/ and nothing
// inline, so the pages run under a policy without 'unsafe-inline' scripts.
import { defineConfig } from 'vite';

export default defineConfig({
  root: import.meta.dirname,
  base: '/',
  logLevel: 'warn',
  build: {
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    sourcemap: false,
  },
});
