// JSON with comments and trailing commas, read the way the server reads the
// settings files: comments and trailing commas are blanked (keeping the text's
// length), then the rest must be plain JSON.

/** Blanks line and block comments and trailing commas, keeping offsets and line feeds. */
export function stripJsonc(text: string): string {
  const out = text.split('');
  const n = text.length;
  let i = 0;
  // Position of the last comma seen outside strings, waiting to learn whether
  // only blanks and comments stand between it and a closing bracket.
  let pendingComma = -1;
  const blank = (from: number, to: number) => {
    for (let k = from; k < to; k++) if (out[k] !== '\n' && out[k] !== '\r') out[k] = ' ';
  };
  while (i < n) {
    const c = text[i];
    if (c === '"') {
      pendingComma = -1;
      i++;
      while (i < n && text[i] !== '"') {
        if (text[i] === '\\') i++;
        i++;
      }
      i++;
      continue;
    }
    if (c === '/' && text[i + 1] === '/') {
      const end = text.indexOf('\n', i);
      const stop = end < 0 ? n : end;
      blank(i, stop);
      i = stop;
      continue;
    }
    if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      blank(i, stop);
      i = stop;
      continue;
    }
    if (c === ',') {
      pendingComma = i;
    } else if (c === '}' || c === ']') {
      if (pendingComma >= 0) out[pendingComma] = ' ';
      pendingComma = -1;
    } else if (!/\s/.test(c)) {
      pendingComma = -1;
    }
    i++;
  }
  return out.join('');
}

export type JsoncResult = { ok: true; value: unknown } | { ok: false; error: string };

/** Parses a JSONC text; a text of only blanks and comments reads as an empty object, like the server. */
export function parseJsonc(text: string): JsoncResult {
  const clean = stripJsonc(text);
  if (clean.trim() === '') return { ok: true, value: {} };
  try {
    return { ok: true, value: JSON.parse(clean) };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

/** The members of a settings file, or the reason it cannot be read as one. */
export function parseSettingsText(text: string): { ok: true; values: Record<string, unknown> } | { ok: false; error: string } {
  const r = parseJsonc(text);
  if (!r.ok) return r;
  if (r.value === null) return { ok: true, values: {} };
  if (typeof r.value !== 'object' || Array.isArray(r.value)) return { ok: false, error: 'settings must be a JSON object' };
  return { ok: true, values: r.value as Record<string, unknown> };
}
