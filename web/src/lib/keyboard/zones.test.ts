import { afterEach, describe, expect, it } from 'vitest';
import { cycleFocus, navigateList, ZoneTracker } from './zones';

afterEach(() => {
  document.body.innerHTML = '';
});

function layout() {
  document.body.innerHTML = `
    <aside data-zone="sidebar"><div data-zone-target tabindex="-1"><button data-conn-row="a">a</button></div></aside>
    <div data-zone="editor"><textarea id="ed"></textarea>
      <div data-zone="results"><div data-zone-item="grid" tabindex="0"><table><tr><td>1</td></tr></table></div></div>
    </div>
    <div data-zone="panel" tabindex="-1"><div data-zone-target tabindex="-1"><div class="entry">x</div></div></div>`;
  const ed = document.getElementById('ed') as HTMLTextAreaElement;
  return { focusEditor: () => ed.focus(), ed };
}

const zoneOfActive = () => document.activeElement?.closest('[data-zone]')?.getAttribute('data-zone');

describe('focus zones', () => {
  it('cycles sidebar, editor, results, panel and wraps both ways', () => {
    const { focusEditor } = layout();
    const tracker = new ZoneTracker();
    const stop = tracker.install();
    const deps = { focusEditor, sidebarCollapsed: false, panelOpen: true };
    const seen: (string | null | undefined)[] = [];
    for (let i = 0; i < 5; i++) {
      cycleFocus(1, tracker.current, deps);
      seen.push(zoneOfActive());
    }
    expect(seen).toEqual(['sidebar', 'editor', 'results', 'panel', 'sidebar']);
    cycleFocus(-1, tracker.current, deps);
    expect(zoneOfActive()).toBe('panel');
    stop();
  });

  it('skips a collapsed sidebar and a closed panel', () => {
    const { focusEditor } = layout();
    const tracker = new ZoneTracker();
    const stop = tracker.install();
    const deps = { focusEditor, sidebarCollapsed: true, panelOpen: false };
    cycleFocus(1, 'results', deps);
    expect(zoneOfActive()).toBe('editor');
    stop();
  });
});

describe('list navigation', () => {
  it('moves with the arrows, Home and End, wrapping at both ends', () => {
    document.body.innerHTML = '<div id="l"><button class="i">a</button><button class="i">b</button><button class="i">c</button></div>';
    const list = document.getElementById('l')!;
    const items = [...list.querySelectorAll<HTMLButtonElement>('.i')];
    const key = (k: string) => navigateList(new KeyboardEvent('keydown', { key: k, cancelable: true }), list, '.i', 'vertical');
    expect(key('ArrowDown')).toBe(true);
    expect(document.activeElement).toBe(items[0]);
    key('ArrowUp');
    expect(document.activeElement).toBe(items[2]);
    key('ArrowDown');
    expect(document.activeElement).toBe(items[0]);
    key('End');
    expect(document.activeElement).toBe(items[2]);
    key('Home');
    expect(document.activeElement).toBe(items[0]);
    expect(key('ArrowRight')).toBe(false);
  });
});
