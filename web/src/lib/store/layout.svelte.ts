// The window's layout: the side bar and its tabs, the editor and bottom panel
// splits, the results and Explorer panes, the schema filter's windows. The
// session document saves and restores it.

export type SideTab = 'connections' | 'schema' | 'files' | 'snippets';

export interface Pos {
  x: number;
  y: number;
}

export class Layout {
  sidebarWidth = $state(270);
  sidebarCollapsed = $state(false);
  sideTab = $state<SideTab>('connections');
  sideTabOrder = $state<SideTab[]>(['connections', 'schema', 'files', 'snippets']);
  editorFraction = $state(0.42);
  panelOpen = $state(false);
  panelTab = $state<'terminal' | 'log'>('terminal');
  panelFraction = $state(0.3);
  resultsView = $state<'tabs' | 'split'>('tabs');
  resultsSplit = $state(0.6);
  filesSplit = $state(0.4);
  scriptsPaneOpen = $state(true);
  filesPaneOpen = $state(true);
  schemaFilterPos = $state.raw<Pos | null>(null);
  schemaSettingsPos = $state.raw<Pos | null>(null);
  schemaFilterOpen = $state(false);
  /** An error opened the Log panel (it then stays open over a restored layout). */
  errorRevealedLog = $state(false);
  /** A request to move the integrated terminal to a directory. */
  termCd = $state.raw<{ dir: string; seq: number } | null>(null);

  /** termSupported: whether this server runs terminals. */
  constructor(private readonly termSupported: () => boolean) {}

  /** Opens the Log panel for an error; a restored layout then keeps it open. */
  revealLog(): void {
    this.panelOpen = true;
    this.panelTab = 'log';
    this.errorRevealedLog = true;
  }

  toggleSidebar(): void {
    this.sidebarCollapsed = !this.sidebarCollapsed;
  }

  /** Closes the bottom panel, or opens it (on the terminal only when terminals are supported). */
  togglePanel(): void {
    if (this.panelOpen) {
      this.panelOpen = false;
      return;
    }
    if (!this.termSupported()) this.panelTab = 'log';
    this.panelOpen = true;
  }

  toggleLog(): void {
    if (this.panelOpen && this.panelTab === 'log') this.panelOpen = false;
    else {
      this.panelTab = 'log';
      this.panelOpen = true;
    }
  }

  toggleTerminal(): void {
    if (!this.termSupported()) return;
    if (this.panelOpen && this.panelTab === 'terminal') this.panelOpen = false;
    else {
      this.panelTab = 'terminal';
      this.panelOpen = true;
    }
  }

  /** Opens the terminal and moves its shell to a directory. */
  openInIntegratedTerminal(dir: string): void {
    if (!this.termSupported()) return;
    this.panelTab = 'terminal';
    this.panelOpen = true;
    this.termCd = { dir, seq: (this.termCd?.seq ?? 0) + 1 };
  }

  /** Moves a side tab before or after another in the sidebar's order. */
  moveSideTab(tab: SideTab, target: SideTab, before: boolean): void {
    if (tab === target || !this.sideTabOrder.includes(target)) return;
    const order = this.sideTabOrder.filter((t) => t !== tab);
    const at = order.indexOf(target);
    order.splice(before ? at : at + 1, 0, tab);
    this.sideTabOrder = order;
  }
}
