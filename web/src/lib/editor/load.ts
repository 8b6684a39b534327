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
