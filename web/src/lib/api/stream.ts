import { errorFromReply } from './errors';
import { currentFetch, readJsonBody } from './request';
import type { StreamRecord } from './types';

export class StreamParseError extends Error {
  readonly line: string;
  constructor(message: string, line: string) {
    super(message);
    this.name = 'StreamParseError';
    this.line = line;
  }
}

/**
 * Reads newline-delimited JSON from a byte stream and hands each record to
 * onRecord as soon as its line is complete. UTF-8 is decoded incrementally, so
 * a character split across chunks stays whole; blank lines are skipped; a tail
 * without a final line feed is the last record.
 *
 * A line that does not parse (or a record the callback throws on) cancels the
 * reader before the error propagates: the server then sees the connection go
 * and stops the run instead of blocking on a socket nobody reads.
 */
export async function readNdjson(
  body: ReadableStream<Uint8Array>,
  onRecord: (rec: StreamRecord) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  let buf = '';

  const deliver = (line: string): void => {
    if (line.trim() === '') return;
    let rec: unknown;
    try {
      rec = JSON.parse(line);
    } catch (e) {
      throw new StreamParseError(`bad stream record: ${(e as Error).message}`, line);
    }
    onRecord(rec as StreamRecord);
  };

  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      const chunk = decoder.decode(value, { stream: true });
      // Only the new text can hold a line feed: the old tail had none. This
      // keeps a long record arriving in many chunks linear to read.
      let nl = chunk.indexOf('\n');
      if (nl < 0) {
        buf += chunk;
        continue;
      }
      let from = 0;
      while (nl >= 0) {
        deliver(buf + chunk.slice(from, nl));
        buf = '';
        from = nl + 1;
        nl = chunk.indexOf('\n', from);
      }
      buf = chunk.slice(from);
    }
    buf += decoder.decode();
    deliver(buf);
  } catch (err) {
    try {
      await reader.cancel(err);
    } catch {
      // the stream may already be closed or errored; nothing more to stop
    }
    throw err;
  } finally {
    try {
      reader.releaseLock();
    } catch {
      // released already
    }
  }
}

/**
 * POSTs a query and streams its records. A reply that is not NDJSON (an
 * expired session, a run that failed before its first record) is read as the
 * JSON error envelope and thrown as an ApiError before any record is handed on.
 */
export async function queryStream(
  url: string,
  body: unknown,
  onRecord: (rec: StreamRecord) => void,
): Promise<void> {
  const res = await currentFetch()(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const type = res.headers.get('Content-Type') ?? '';
  if (!type.includes('ndjson')) {
    const parsed = await readJsonBody(res);
    throw errorFromReply(res.status, res.statusText, parsed);
  }
  if (!res.body) return;
  await readNdjson(res.body, onRecord);
}
