// The one error type every failed API call becomes. The message is the
// server's envelope text when there is one, else "{status} {statusText}".

export interface ErrorEnvelope {
  error?: unknown;
  code?: unknown;
  txStatus?: unknown;
  sessionReset?: unknown;
  verdict?: unknown;
  statements?: unknown;
  connections?: unknown;
}

/** One statement the server wants confirmed before it runs (a `confirm_write` answer). */
export interface ConfirmStatement {
  statement: number;
  text: string;
  verdict: 'write' | 'unscoped';
}

export class ApiError extends Error {
  readonly status: number;
  readonly code?: string;
  readonly txStatus?: string;
  readonly sessionReset?: boolean;
  /** Of a `confirm_write` answer: what the text writes, and the statements that do. */
  verdict?: 'write' | 'unscoped';
  statements?: ConfirmStatement[];
  /** Of a `saved_unavailable` listing: the connections that need no vault. */
  connections?: unknown[];

  constructor(message: string, status: number, code?: string, txStatus?: string, sessionReset?: boolean) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    if (code !== undefined) this.code = code;
    if (txStatus !== undefined) this.txStatus = txStatus;
    if (sessionReset !== undefined) this.sessionReset = sessionReset;
  }
}

/** Builds the error for a non-2xx reply from its parsed body (null when not JSON). */
export function errorFromReply(status: number, statusText: string, body: unknown): ApiError {
  const env = body !== null && typeof body === 'object' && !Array.isArray(body) ? (body as ErrorEnvelope) : null;
  const text = env && typeof env.error === 'string' && env.error !== '' ? env.error : `${status} ${statusText}`.trim();
  const code = env && typeof env.code === 'string' && env.code !== '' ? env.code : undefined;
  const tx = env && typeof env.txStatus === 'string' && env.txStatus !== '' ? env.txStatus : undefined;
  const reset = env && typeof env.sessionReset === 'boolean' ? env.sessionReset : undefined;
  const err = new ApiError(text, status, code, tx, reset);
  if (env && (env.verdict === 'write' || env.verdict === 'unscoped')) {
    err.verdict = env.verdict;
    err.statements = Array.isArray(env.statements) ? (env.statements as ConfirmStatement[]) : [];
  }
  if (env && Array.isArray(env.connections)) err.connections = env.connections;
  return err;
}

/**
 * The connections a failed listing still gives: those that need no vault,
 * when the saved ones could not be read (the keyring stayed locked).
 */
export function listingWithoutSaved(err: unknown): unknown[] | undefined {
  return err instanceof ApiError && err.code === 'saved_unavailable' ? err.connections : undefined;
}

/** A write on a connection marked as production that the server wants confirmed first. */
export function isConfirmWrite(err: unknown): err is ApiError & { verdict: 'write' | 'unscoped' } {
  return err instanceof ApiError && err.code === 'confirm_write' && err.verdict !== undefined;
}

export function isSessionExpired(err: unknown): boolean {
  return err instanceof ApiError && err.code === 'session_expired';
}

export function isResultExpired(err: unknown): boolean {
  return err instanceof ApiError && err.code === 'result_expired';
}

/** The text of any thrown value, for toasts and log entries. */
export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}
