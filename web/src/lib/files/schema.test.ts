import { describe, expect, it } from 'vitest';
import { buildTree, byName, visibleRows } from './tree';
import {
  depLabel,
  describeSnapshotPath,
  filterSummary,
  findMatcher,
  groupTypes,
  passesFilter,
  schemaOrder,
  toggleAllType,
  toggleGroup,
  toggleGroupType,
  groupState,
  typeChecked,
} from './schema';

const paths = [
  'extensions/pgcrypto.sql',
  'public/schema.sql',
  'public/tables/orders.sql',
  'public/tables/users.sql',
  'public/views/active_users.sql',
  'public/triggers/orders.audit.sql',
  'sales/schema.sql',
  'sales/functions/total.sql',
];

describe('snapshot paths', () => {
  it.each([
    ['extensions/pgcrypto.sql', 'EXTENSION', 'pgcrypto'],
    ['public/schema.sql', 'SCHEMA', 'public'],
    ['public/materialized_views/mv.sql', 'MATERIALIZED VIEW', 'mv'],
    ['public/triggers/orders.audit.sql', 'TRIGGER', 'orders.audit'],
    ['public/odd/x.sql', 'OBJECT', 'x'],
    ['public/tables/.sql', 'TABLE', undefined],
  ])('%s is %s %s', (p, type, name) => {
    expect(describeSnapshotPath(p)).toEqual({ type, name });
  });

  it('labels dependencies with the schema, except extensions and schemas', () => {
    expect(depLabel('public/tables/orders.sql')).toBe('TABLE public.orders');
    expect(depLabel('extensions/pgcrypto.sql')).toBe('EXTENSION pgcrypto');
  });

  it('orders extensions first and type folders below a schema', () => {
    const t = buildTree(
      paths.map((path) => ({ path })),
      { showEmpty: false, order: schemaOrder(byName) },
    );
    const rows = visibleRows(t, () => true).map((r) => r.node.path);
    expect(rows.slice(0, 8)).toEqual([
      'extensions',
      'extensions/pgcrypto.sql',
      'public',
      'public/schema.sql',
      'public/tables',
      'public/tables/orders.sql',
      'public/tables/users.sql',
      'public/views',
    ]);
    expect(rows.indexOf('public/triggers')).toBeGreaterThan(rows.indexOf('public/views'));
  });
});

describe('filter', () => {
  const groups = groupTypes(paths);
  const shown = (sel: Record<string, string[] | null>, hidden: string[] = []) => paths.filter((p) => passesFilter(p, sel, hidden));

  it('shows only the selected types of a folder, and everything for an empty selection', () => {
    expect(shown({ public: ['tables'] })).toEqual(['public/tables/orders.sql', 'public/tables/users.sql']);
    expect(shown({})).toEqual(paths);
    expect(shown({ sales: null })).toEqual(['sales/schema.sql', 'sales/functions/total.sql']);
  });

  it('toggling Tables under All schemas from {public: [tables]} leaves nothing of public', () => {
    expect(toggleAllType({ public: ['tables'] }, 'tables', groups)).toEqual({});
  });

  it('toggling a type under All schemas from everything removes it from each group', () => {
    const sel = toggleAllType({}, 'tables', groups);
    expect(sel).toEqual({ extensions: null, public: ['schema', 'views', 'triggers'], sales: null });
    expect(toggleAllType(sel, 'tables', groups)).toEqual({ extensions: null, public: null, sales: null });
  });

  it('toggles types inside a group and goes back to null for all types', () => {
    const types = [...groups.get('public')!.keys()];
    let sel = toggleGroupType({}, 'public', 'tables', types);
    expect(sel).toEqual({ public: ['tables'] });
    sel = toggleGroupType(sel, 'public', 'tables', types);
    expect(sel).toEqual({});
    sel = toggleGroupType({ public: null }, 'public', 'views', types);
    expect(sel.public).toEqual(types.filter((t) => t !== 'views'));
    expect(toggleGroupType(sel, 'public', 'views', types)).toEqual({ public: null });
    expect(toggleGroup(toggleGroup({}, 'sales'), 'sales')).toEqual({});
  });

  it('checks only what the selection names', () => {
    const types = ['schema', 'tables', 'views'];
    expect(groupState({}, 'public', types)).toBe('none');
    expect(groupState({ public: null }, 'public', types)).toBe('all');
    expect(groupState({ public: ['tables'] }, 'public', types)).toBe('some');
    expect(typeChecked({}, 'public', 'tables')).toBe(false);
    expect(typeChecked({ public: null }, 'public', 'tables')).toBe(true);
  });

  it('a hidden schema hides everything below it and counts in the summary', () => {
    const rest = shown({}, ['public']);
    expect(rest).toEqual(['extensions/pgcrypto.sql', 'sales/schema.sql', 'sales/functions/total.sql']);
    expect(filterSummary({ public: ['materialized_views', 'tables'] }, ['sales'], 2, 8)).toBe(
      'showing 2 of 8 · public: materialized views, tables · 1 hidden',
    );
  });
});

describe('find matcher', () => {
  it('matches literally, by word, by case and by expression', () => {
    const m = (t: string, o = {}) => findMatcher(t, { matchCase: false, wholeWord: false, regex: false, ...o });
    expect(m('orders.a')!('TRIGGER orders.audit')).toBe(true);
    expect(m('orders.a')!('TRIGGER ordersXaudit')).toBe(false);
    expect(m('TABLE', { matchCase: true })!('table x')).toBe(false);
    expect(m('user', { wholeWord: true })!('TABLE users')).toBe(false);
    expect(m('^view', { regex: true })!('VIEW active')).toBe(true);
    expect(m('(unbalanced', { regex: true })).toBeNull();
  });
});
