import { beforeEach, describe, expect, it, vi } from 'vitest';

// Each case loads the module afresh: its state lives for one page.
async function fresh() {
  vi.resetModules();
  document.body.innerHTML = '<div id="app" aria-busy="true"></div>';
  return import('./startup');
}
const busy = () => document.getElementById('app')!.getAttribute('aria-busy') === 'true';

describe('start-up busy mark', () => {
  beforeEach(() => {
    document.body.innerHTML = '';
  });

  it('stays until the shell stands and every editor that began to load has settled', async () => {
    const s = await fresh();
    const first = s.startupEditorLoading();
    const second = s.startupEditorLoading();
    s.startupShellReady();
    expect(busy()).toBe(true);
    first();
    first(); // a second call counts once
    expect(busy()).toBe(true);
    second();
    expect(busy()).toBe(false);
    // Editors made later change nothing.
    s.startupEditorLoading();
    expect(busy()).toBe(false);
  });

  it('goes with the shell when no editor loads, and not before it', async () => {
    const s = await fresh();
    s.startupEditorLoading()();
    expect(busy()).toBe(true);
    s.startupShellReady();
    expect(busy()).toBe(false);
  });
});
