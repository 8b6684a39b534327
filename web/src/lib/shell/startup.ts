// The app's root element (#app) carries aria-busy="true" from the page's
// first byte (index.html) until the app can take keys: its first editor
// stands and holds the focus, or start-up ended without an editor to wait
// for. The desktop shell holds the keys typed meanwhile and hands them on,
// in order, once the attribute is gone, so that nothing typed during the
// start lands nowhere.

let pendingEditors = 0;
let shellReady = false;
let done = false;

function release(): void {
  if (done) return;
  done = true;
  document.getElementById('app')?.removeAttribute('aria-busy');
}

/** Start-up has built the shell; only editors that have begun to load are waited for. */
export function startupShellReady(): void {
  shellReady = true;
  if (pendingEditors === 0) release();
}

/**
 * An editor begins to load. Returns the function to call once it stands
 * with the focus, failed to load, or went away; calls after the first are
 * ignored.
 */
export function startupEditorLoading(): () => void {
  if (done) return () => {};
  pendingEditors++;
  let settled = false;
  return () => {
    if (settled) return;
    settled = true;
    pendingEditors--;
    if (shellReady && pendingEditors === 0) release();
  };
}
