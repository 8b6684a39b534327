// Writing a name so that PostgreSQL reads it back as exactly that name.

// Key words that cannot stand as a bare name everywhere: PostgreSQL's
// reserved, type/function-name and column-name key words (its unreserved
// ones are fine bare). The lists of versions 15 to 17; a word quoted that a
// given server would have taken bare still names the same object.
const NON_UNRESERVED = new Set(
  [
    // reserved
    'all analyse analyze and any array as asc asymmetric both case cast check collate column constraint create',
    'current_catalog current_date current_role current_time current_timestamp current_user default deferrable desc',
    'distinct do else end except false fetch for foreign from grant group having in initially intersect into',
    'lateral leading limit localtime localtimestamp not null offset on only or order placing primary references',
    'returning select session_user some symmetric system_user table then to trailing true union unique user using',
    'variadic when where window with',
    // type or function names
    'authorization binary collation concurrently cross current_schema freeze full ilike inner is isnull join left',
    'like natural notnull outer overlaps right similar tablesample verbose',
    // column names
    'between bigint bit boolean char character coalesce dec decimal exists extract float greatest grouping inout',
    'int integer interval json json_array json_arrayagg json_exists json_object json_objectagg json_query',
    'json_scalar json_serialize json_table json_value least merge_action national nchar none normalize nullif',
    'numeric out overlay position precision real row setof smallint substring time timestamp treat trim values',
    'varchar xmlattributes xmlconcat xmlelement xmlexists xmlforest xmlnamespaces xmlparse xmlpi xmlroot',
    'xmlserialize xmltable',
  ]
    .join(' ')
    .split(' '),
);

/**
 * The name as an SQL identifier, by the rule of PostgreSQL's quote_ident: a
 * name of lower-case ASCII letters, digits and underscores that does not
 * start with a digit and is no key word stays bare; any other is put in
 * double quotes, with each double quote inside doubled.
 */
export function quoteIdent(name: string): string {
  if (/^[a-z_][a-z0-9_]*$/.test(name) && !NON_UNRESERVED.has(name)) return name;
  return `"${name.replace(/"/g, '""')}"`;
}
