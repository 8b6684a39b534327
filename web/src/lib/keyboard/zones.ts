// The window's four focus zones and moving between them, plus arrow-key
// navigation inside tab strips and lists. Zones are elements marked with
// data-zone; inside a zone, elements that take the focus as a whole carry
// data-zone-target (the results grid marks itself data-zone-item).

export type Zone = 'sidebar' | 'editor' | 'results' | 'panel';
export const ZONES: Zone[] = ['sidebar', 'editor', 'results', 'panel'];

const TARGETS = '[data-zone-target], [data-zone-item]';
const CONTENT = '[role="row"], [role="treeitem"], [data-conn-row], [data-group-row], td, [role="gridcell"], .entry';

function visible(el: Element): boolean {
  const h = el as HTMLElement;
  if (h.hidden) return false;
  if (typeof h.getClientRects === 'function' && h.getClientRects().length === 0) {
    // jsdom lays nothing out; treat connected elements as visible there.
    return typeof navigator !== 'undefined' && /jsdom/i.test(navigator.userAgent);
  }
  return true;
}

export function zoneElement(zone: Zone, root: ParentNode = document): HTMLElement | null {
  return root.querySelector<HTMLElement>(`[data-zone="${zone}"]`);
}

/** The zone of an element, or null outside every zone. */
export function zoneOf(el: Element | null): Zone | null {
  const z = el?.closest?.('[data-zone]')?.getAttribute('data-zone');
  return z && (ZONES as string[]).includes(z) ? (z as Zone) : null;
}

/** Tracks the zone of the element that last received the focus. */
export class ZoneTracker {
  current: Zone | null = null;
  private onFocus = (e: FocusEvent) => {
    this.current = zoneOf(e.target as Element | null);
  };
  install(doc: Document = document): () => void {
    doc.addEventListener('focusin', this.onFocus, true);
    return () => doc.removeEventListener('focusin', this.onFocus, true);
  }
}

/** The target a zone hands the focus to: the first visible one with content, else the first visible one. */
export function zoneTarget(zoneEl: HTMLElement): HTMLElement | null {
  const targets = [...zoneEl.querySelectorAll<HTMLElement>(TARGETS)].filter(visible);
  return targets.find((t) => t.querySelector(CONTENT) !== null) ?? targets[0] ?? null;
}

export interface FocusDeps {
  root?: ParentNode;
  /** Focuses the editor (the shell's editor hook). */
  focusEditor?: () => void;
  /** Focuses the terminal, when the panel shows one. */
  focusTerminal?: (() => void) | null;
  panelShowsTerminal?: boolean;
  sidebarCollapsed?: boolean;
  panelOpen?: boolean;
}

function focusInside(el: HTMLElement): boolean {
  const a = document.activeElement;
  return !!a && a !== document.body && el.contains(a);
}

function focusEl(el: HTMLElement): void {
  // A first item of a list keeps its place in the tab order; anything else
  // focusable by script only.
  if (!el.hasAttribute('tabindex') && !/^(INPUT|SELECT|TEXTAREA|BUTTON|A)$/.test(el.tagName)) el.setAttribute('tabindex', '-1');
  el.focus({ preventScroll: false });
}

/** Moves the focus into a zone; answers whether the focus is now inside it. */
export function focusZone(zone: Zone, deps: FocusDeps = {}): boolean {
  const el = zoneElement(zone, deps.root);
  if (!el) return false;
  if (zone === 'editor' && deps.focusEditor) deps.focusEditor();
  else if (zone === 'panel' && deps.panelShowsTerminal && deps.focusTerminal) deps.focusTerminal();
  else {
    const t = zoneTarget(el);
    if (t) focusEl(t);
  }
  if (!focusInside(el)) focusEl(el);
  return focusInside(el);
}

function zoneVisible(zone: Zone, deps: FocusDeps): boolean {
  const el = zoneElement(zone, deps.root);
  if (!el) return false;
  if (zone === 'sidebar') return !deps.sidebarCollapsed;
  if (zone === 'results') return zoneTarget(el) !== null;
  if (zone === 'panel') return deps.panelOpen !== false;
  return true;
}

/** Focus the next (1) or previous (-1) visible zone after the current one, wrapping. */
export function cycleFocus(direction: 1 | -1, current: Zone | null, deps: FocusDeps = {}): Zone | null {
  const zones = ZONES.filter((z) => zoneVisible(z, deps));
  if (zones.length === 0) return null;
  let start = current ? zones.indexOf(current) : -1;
  if (start < 0) start = direction === 1 ? -1 : zones.length;
  for (let step = 1; step <= zones.length; step++) {
    const z = zones[(((start + direction * step) % zones.length) + zones.length) % zones.length];
    if (focusZone(z, deps)) return z;
  }
  return null;
}

/**
 * Arrow keys (by orientation), Home and End among the visible elements that
 * match the selector, wrapping at both ends. Answers whether the key was used.
 */
export function navigateList(
  e: KeyboardEvent,
  container: ParentNode,
  selector: string,
  orientation: 'vertical' | 'horizontal',
): boolean {
  const fwd = orientation === 'vertical' ? 'ArrowDown' : 'ArrowRight';
  const back = orientation === 'vertical' ? 'ArrowUp' : 'ArrowLeft';
  if (![fwd, back, 'Home', 'End'].includes(e.key)) return false;
  const items = [...container.querySelectorAll<HTMLElement>(selector)].filter(visible);
  if (items.length === 0) return false;
  const cur = items.findIndex((el) => el === document.activeElement || el.contains(document.activeElement));
  let next: number;
  if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = items.length - 1;
  else if (cur < 0) next = 0;
  else if (e.key === fwd) next = (cur + 1) % items.length;
  else next = (cur - 1 + items.length) % items.length;
  e.preventDefault();
  e.stopPropagation();
  items[next].focus();
  return true;
}

/**
 * Focuses the sidebar, trying again every 70 ms (at most 12 tries in all)
 * while the panel is still loading its content: no rows yet, or the focus
 * landed outside the sidebar.
 */
export function focusSidebarWithRetry(deps: FocusDeps = {}, tries = 12, delay = 70): void {
  const attempt = (left: number) => {
    const el = zoneElement('sidebar', deps.root);
    const ok = el ? focusZone('sidebar', deps) : false;
    const target = el ? zoneTarget(el) : null;
    const empty = !target || target.querySelector(CONTENT) === null;
    if ((!ok || empty) && left > 1) setTimeout(() => attempt(left - 1), delay);
  };
  attempt(tries);
}
