// Text forms shared across the app: durations, counts, times and dates, and a connection's display name.

export function formatDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  return `${(ms / 1000).toFixed(2)} s`;
}

const countFmt = new Intl.NumberFormat('en-US');
export function formatCount(n: number): string {
  return countFmt.format(n);
}

export function formatElapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');
export function formatTimeOfDay(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}


export function relativeTime(ms: number, now = Date.now()): string {
  const diff = (now - ms) / 1000;
  const past = diff >= 0;
  const d = Math.round(Math.abs(diff));
  if (d < 10) return 'just now';
  let n: number;
  let unit: string;
  if (d < 60) [n, unit] = [d, 'second'];
  else if (d < 3600) [n, unit] = [Math.floor(d / 60), 'minute'];
  else if (d < 86400) [n, unit] = [Math.floor(d / 3600), 'hour'];
  else if (past && d < 172800) return 'Yesterday';
  else if (d < 604800) [n, unit] = [Math.floor(d / 86400), 'day'];
  else if (d < 2629800) [n, unit] = [Math.floor(d / 604800), 'week'];
  else if (d < 31557600) [n, unit] = [Math.floor(d / 2629800), 'month'];
  else [n, unit] = [Math.floor(d / 31557600), 'year'];
  const text = `${n} ${unit}${n === 1 ? '' : 's'}`;
  return past ? `${text} ago` : `in ${text}`;
}

/**
 * The relative time of something that already happened (a connect, a check,
 * an open). The stamp may come from the server's clock, which can run ahead
 * of the page's: a stamp after now reads as now, never as a future time.
 */
export function pastTime(ms: number, now = Date.now()): string {
  return relativeTime(Math.min(ms, now), now);
}

export function formatDate(ms: number): string {
  return new Date(ms).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

/** The display name of a connection: name, else host, else id. */
export function connName(c: { name?: string; host?: string; id: string } | undefined | null, fallback = ''): string {
  if (!c) return fallback;
  return c.name || c.host || c.id;
}
