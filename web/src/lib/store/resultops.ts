// Reading a held result's rows back from the server and saving an export:
// what the grid and the results panel ask for beyond the streamed records.

import { api } from '../api/client';
import type { Row, RowsPage } from '../api/types';

export class ResultOps {
  /** One page of a held result's rows. */
  rows = (sessionId: string, resultId: string, offset: number, limit: number): Promise<RowsPage> =>
    api.resultRows(sessionId, resultId, offset, limit);

  /** Every row of a held result, read page by page; stops early at an empty page. */
  async allRows(sessionId: string, resultId: string, rowCount: number, pageRows = 1000): Promise<Row[]> {
    const rows: Row[] = [];
    for (let offset = 0; offset < rowCount; ) {
      const page = await api.resultRows(sessionId, resultId, offset, pageRows);
      const got = page?.rows ?? [];
      if (got.length === 0) break;
      rows.push(...got);
      offset += got.length;
    }
    return rows;
  }

  /** Saves a text to the downloads directory; answers the file's path. */
  async download(filename: string, content: string): Promise<string> {
    const r = await api.saveDownload(filename, content);
    return r.path;
  }
}
