// The schema snapshot tree's pure parts: what a snapshot path names, the
// folder order below a schema, the filter by top folder and object type
// (null standing for all types of a folder), the summary texts and the find
// bar's matcher.

export const TYPE_FOLDERS: [string, string, string][] = [
  // folder, display type, label
  ['schema', 'SCHEMA', 'Schemas'],
  ['extensions', 'EXTENSION', 'Extensions'],
  ['tables', 'TABLE', 'Tables'],
  ['views', 'VIEW', 'Views'],
  ['materialized_views', 'MATERIALIZED VIEW', 'Materialized views'],
  ['functions', 'FUNCTION', 'Functions'],
  ['procedures', 'PROCEDURE', 'Procedures'],
  ['sequences', 'SEQUENCE', 'Sequences'],
  ['types', 'TYPE', 'Types'],
  ['enums', 'ENUM', 'Enums'],
  ['ranges', 'RANGE', 'Ranges'],
  ['domains', 'DOMAIN', 'Domains'],
  ['aggregates', 'AGGREGATE', 'Aggregates'],
  ['constraints', 'CONSTRAINT', 'Constraints'],
  ['indexes', 'INDEX', 'Indexes'],
  ['triggers', 'TRIGGER', 'Triggers'],
  ['policies', 'POLICY', 'Policies'],
  ['rules', 'RULE', 'Rules'],
];
const FOLDER_INDEX = new Map(TYPE_FOLDERS.map(([f], i) => [f, i]));
const DISPLAY = new Map(TYPE_FOLDERS.map(([f, t]) => [f, t]));
const LABEL = new Map(TYPE_FOLDERS.map(([f, , l]) => [f, l]));

export const folderLabel = (folder: string) => LABEL.get(folder) ?? folder;
export const folderRank = (folder: string) => FOLDER_INDEX.get(folder) ?? TYPE_FOLDERS.length;

/** {type, name} of a snapshot path; no name when the path names no object. */
export function describeSnapshotPath(path: string): { type: string; name?: string } {
  const segs = path.split('/');
  const last = segs[segs.length - 1] ?? '';
  const stem = last.toLowerCase().endsWith('.sql') ? last.slice(0, -4) : last;
  if (segs[0] === 'extensions') return { type: 'EXTENSION', name: stem || undefined };
  if (segs.length === 2 && last === 'schema.sql') return { type: 'SCHEMA', name: segs[0] || undefined };
  return { type: DISPLAY.get(segs[1] ?? '') ?? 'OBJECT', name: stem || undefined };
}

/** "{TYPE} {name}", else the last path segment. */
export function snapshotLabel(path: string): string {
  const d = describeSnapshotPath(path);
  return d.name ? `${d.type} ${d.name}` : (path.split('/').pop() ?? path);
}

/** "{TYPE} {schema}.{name}" for a dependency row; extensions and schemas without the prefix. */
export function depLabel(path: string): string {
  const d = describeSnapshotPath(path);
  if (!d.name) return path;
  if (d.type === 'EXTENSION' || d.type === 'SCHEMA') return `${d.type} ${d.name}`;
  return `${d.type} ${path.split('/')[0]}.${d.name}`;
}

/** The type folder a file counts as in the filter. */
export function fileType(path: string): string {
  const segs = path.split('/');
  if (segs[0] === 'extensions') return 'extensions';
  if (segs.length === 2 && segs[1] === 'schema.sql') return 'schema';
  return segs[1] ?? '';
}

export const topFolder = (path: string) => path.split('/')[0] ?? '';

/** Sibling order: "extensions" first at the top, the type order below a schema, else by name. */
export function schemaOrder(
  byName: (a: string, b: string) => number,
): (parent: string, depth: number, a: { name: string; isDir: boolean }, b: { name: string; isDir: boolean }) => number {
  return (_parent, depth, a, b) => {
    if (depth === 0) {
      if (a.name === 'extensions' && a.isDir) return -1;
      if (b.name === 'extensions' && b.isDir) return 1;
      if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
      return byName(a.name, b.name);
    }
    if (depth === 1) {
      // schema.sql stands for the "schema" type and comes first
      const ra = a.isDir ? folderRank(a.name) : a.name === 'schema.sql' ? 0 : TYPE_FOLDERS.length + 1;
      const rb = b.isDir ? folderRank(b.name) : b.name === 'schema.sql' ? 0 : TYPE_FOLDERS.length + 1;
      if (ra !== rb) return ra - rb;
      return byName(a.name, b.name);
    }
    if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
    return byName(a.name, b.name);
  };
}

export type FilterSel = Record<string, string[] | null>;

/** The type folders each top folder holds, with file counts. */
export function groupTypes(paths: readonly string[]): Map<string, Map<string, number>> {
  const out = new Map<string, Map<string, number>>();
  for (const p of paths) {
    const top = topFolder(p);
    let m = out.get(top);
    if (!m) out.set(top, (m = new Map()));
    const t = top === 'extensions' ? 'extensions' : fileType(p);
    m.set(t, (m.get(t) ?? 0) + 1);
  }
  return out;
}

const isHidden = (path: string, hidden: readonly string[]) =>
  hidden.some((h) => path === h || path.startsWith(h + '/'));

/** Whether a file passes the selection and the hidden list. */
export function passesFilter(path: string, sel: FilterSel, hidden: readonly string[]): boolean {
  if (isHidden(path, hidden)) return false;
  if (Object.keys(sel).length === 0) return true;
  const top = topFolder(path);
  if (!(top in sel)) return false;
  const entry = sel[top];
  return entry === null || entry.includes(fileType(path));
}

/** Whether a top folder shows a type (an empty selection shows everything). */
export function showsType(sel: FilterSel, top: string, type: string): boolean {
  if (Object.keys(sel).length === 0) return true;
  if (!(top in sel)) return false;
  const e = sel[top];
  return e === null || e.includes(type);
}

/** Whether a group's type is checked in the filter window (only what the selection names). */
export function typeChecked(sel: FilterSel, top: string, type: string): boolean {
  if (!(top in sel)) return false;
  const e = sel[top];
  return e === null || e.includes(type);
}

/** The check state of a group: all, some or none (an empty selection checks nothing). */
export function groupState(sel: FilterSel, top: string, types: readonly string[]): 'all' | 'some' | 'none' {
  if (!(top in sel)) return 'none';
  const e = sel[top];
  if (e === null) return 'all';
  const n = types.filter((t) => e.includes(t)).length;
  return n === 0 ? 'none' : n === types.length ? 'all' : 'some';
}

export function toggleGroup(sel: FilterSel, top: string): FilterSel {
  const out = { ...sel };
  if (top in out) delete out[top];
  else out[top] = null;
  return out;
}

/** Toggles one type inside a group; `types` are all the types the folder has. */
export function toggleGroupType(sel: FilterSel, top: string, type: string, types: readonly string[]): FilterSel {
  const out = { ...sel };
  let list: string[];
  if (!(top in out)) list = [type];
  else if (out[top] === null) list = types.filter((t) => t !== type);
  else {
    const cur = out[top] as string[];
    list = cur.includes(type) ? cur.filter((t) => t !== type) : [...cur, type];
  }
  if (list.length === 0) delete out[top];
  else if (types.every((t) => list.includes(t))) out[top] = null;
  else out[top] = list;
  return out;
}

/** Toggles a type under "All schemas" across every group that has it. */
export function toggleAllType(sel: FilterSel, type: string, groups: Map<string, Map<string, number>>): FilterSel {
  const having = [...groups.keys()].filter((g) => groups.get(g)!.has(type));
  const allShow = having.every((g) => showsType(sel, g, type));
  let out: FilterSel = { ...sel };
  if (allShow) {
    if (Object.keys(out).length === 0) for (const g of groups.keys()) out[g] = null;
    for (const g of having) {
      const types = [...groups.get(g)!.keys()];
      const cur = out[g] === null ? types : (out[g] ?? []);
      const list = cur.filter((t) => t !== type);
      if (list.length === 0) delete out[g];
      else if (types.every((t) => list.includes(t))) out[g] = null;
      else out[g] = list;
    }
  } else {
    out = { ...out };
    for (const g of having) {
      if (showsType(out, g, type)) continue;
      const types = [...groups.get(g)!.keys()];
      const cur = g in out ? ((out[g] as string[] | null) ?? types) : [];
      const list = [...cur, type];
      out[g] = types.every((t) => list.includes(t)) ? null : list;
    }
  }
  return out;
}

/** "showing {shown} of {total}", the filtered folders, "{n} hidden", joined by " · ". */
export function filterSummary(sel: FilterSel, hidden: readonly string[], shown: number, total: number): string {
  const parts = [`showing ${shown} of ${total}`];
  for (const top of Object.keys(sel).sort()) {
    const e = sel[top];
    parts.push(e === null ? top : `${top}: ${e.map((t) => t.replace(/_/g, ' ')).join(', ')}`);
  }
  if (hidden.length) parts.push(`${hidden.length} hidden`);
  return parts.join(' · ');
}

/** "Hide {label}" label of a path. */
export function hideLabel(path: string, isDir: boolean): string {
  if (!isDir) return snapshotLabel(path);
  if (path === 'extensions') return 'extensions';
  if (!path.includes('/')) return `schema ${path}`;
  return path;
}

/** The find bar's matcher, or null for an invalid expression; an empty text matches nothing. */
export function findMatcher(
  text: string,
  opts: { matchCase: boolean; wholeWord: boolean; regex: boolean },
): ((label: string) => boolean) | null {
  if (text === '') return () => false;
  let src = opts.regex ? text : text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  if (opts.wholeWord) src = `\\b(?:${src})\\b`;
  try {
    const re = new RegExp(src, opts.matchCase ? '' : 'i');
    return (label) => re.test(label);
  } catch {
    return null;
  }
}
