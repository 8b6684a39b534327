// The schema snapshots of the connections: what is known of each one's
// snapshot, whether one is being built, checking each once per page,
// refreshing them (by hand, at start-up, or every few minutes for the schema
// browser's connection) and the schema tabs that show their files.

import type { SnapFailure, SnapInfo, SnapshotState, StoreHost } from './host';
import { autoRefreshMinutes, ensureSchemaSnapshot, refreshSchemaSnapshot, refreshSchemaTab, type RefreshOptions } from './schema';

/** The store this service is part of (its helpers reach the snapshots through it). */
type SnapshotsHost = Parameters<typeof ensureSchemaSnapshot>[0] &
  Parameters<typeof refreshSchemaSnapshot>[0] &
  Parameters<typeof refreshSchemaTab>[0] &
  Pick<StoreHost, 'connections' | 'explorer' | 'settings'>;

export class Snapshots implements SnapshotState {
  info = $state.raw<Record<string, SnapInfo>>({});
  building = $state(false);
  failed = $state.raw<Record<string, SnapFailure>>({});
  readonly ensured = new Set<string>();

  constructor(private readonly host: SnapshotsHost) {}

  /** Checks a connection's snapshot once per page, building it when there is none. */
  ensure(conn: string): Promise<void> {
    return ensureSchemaSnapshot(this.host, conn);
  }

  /** A connection is gone: its snapshot is checked afresh should it come back. */
  forget(conn: string): void {
    this.ensured.delete(conn);
    const { [conn]: _snap, ...rest } = this.info;
    this.info = rest;
    const { [conn]: _failed, ...still } = this.failed;
    this.failed = still;
  }

  refresh(conn: string | null, opts: RefreshOptions = {}): Promise<void> {
    return refreshSchemaSnapshot(this.host, conn, opts);
  }

  refreshTab(tabId: number): Promise<void> {
    return refreshSchemaTab(this.host, tabId);
  }

  /**
   * Refreshes the schema browser's connection's snapshot every
   * "schema.autoRefresh" minutes. Installs an effect: call inside an effect root.
   */
  watchAutoRefresh(): void {
    $effect(() => {
      const id = this.host.connections.activeId;
      const minutes = autoRefreshMinutes(this.host, id);
      if (!id || minutes <= 0) return;
      const t = setInterval(() => void this.refresh(id, { auto: true }), minutes * 60_000);
      return () => clearInterval(t);
    });
  }
}
