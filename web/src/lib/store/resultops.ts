// Reading a held result's rows back from the server and saving an export:
// what the grid and the results panel ask for beyond the streamed records.

import { api } from '../api/client';
import { DownloadBody } from '../api/download';
import type { Row, RowsPage } from '../api/types';

/** A file's text made in pieces: its start, then a piece per batch of rows, then its end. */
export interface ExportText {
  start(): string;
  rows(rows: Row[]): string;
  end(): string;
}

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

  /**
   * Saves a held result's rows as a file in the downloads directory, reading
   * them page by page (stopping early at an empty page); answers the file's
   * path. Only one page of rows is held at a time: the file's text goes into
   * the request body as it is made.
   */
  async exportResult(
    sessionId: string,
    resultId: string,
    rowCount: number,
    text: ExportText,
    filename: string,
    pageRows = 1000,
  ): Promise<string> {
    const body = new DownloadBody(filename);
    body.add(text.start());
    for (let offset = 0; offset < rowCount; ) {
      const page = await api.resultRows(sessionId, resultId, offset, pageRows);
      const got = page?.rows ?? [];
      if (got.length === 0) break;
      body.add(text.rows(got));
      offset += got.length;
    }
    body.add(text.end());
    const r = await api.saveDownloadBody(body.finish());
    return r.path;
  }

  /** Saves a text to the downloads directory; answers the file's path. */
  async download(filename: string, content: string): Promise<string> {
    const r = await api.saveDownload(filename, content);
    return r.path;
  }
}
