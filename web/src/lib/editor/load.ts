// Loads the editor module (Monaco and our glue) on first use; later uses get
// the same module. Vite adds the chunk's style sheet before its code runs.

export type EditorModule = typeof import('./module/index');

let pending: Promise<EditorModule> | null = null;

export function loadEditorModule(): Promise<EditorModule> {
  if (!pending) {
    pending = import('./module/index').catch((e) => {
      pending = null;
      throw e;
    });
  }
  return pending;
}

/**
 * The same module, but a first load begins only once the page has drawn
 * the frame it has now: reading Monaco's code and style sheet holds the
 * main thread for a while, and the shell around the editor should be on
 * the screen before that. A page without frames (hidden) loads at once, and
 * one hidden meanwhile after a second at most.
 */
export function loadEditorModuleAfterPaint(): Promise<EditorModule> {
  if (pending || typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden')
    return loadEditorModule();
  return new Promise<void>((drawn) => {
    const fallback = setTimeout(drawn, 1000);
    requestAnimationFrame(() => setTimeout(() => (clearTimeout(fallback), drawn()), 0));
  }).then(loadEditorModule);
}
