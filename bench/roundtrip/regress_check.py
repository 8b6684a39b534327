#!/usr/bin/env python3
"""The native round trip over PostgreSQL's regression SQL.

Builds a database from the corpus files with psql (errors of the files
themselves are expected and ignored), exports it natively and imports it
into an empty database with roundtrip_tool, then compares the two:

- the schema, object by object, as `pg_dump -s --no-owner --no-privileges`
  writes it (its "-- Name: ...; Type: ...; Schema: ..." entries): equal,
  named in the export's leftOut (missing or different, and leftOut names
  the object or the object it belongs to), lost (missing or different and
  not named), and extra (in the copy only);
- every table's rows (COPY ... TO STDOUT, sorted).

Usage: regress_check.py TOOL [--keep] [--psql] [FILE ...]
  --psql loads the file with psql, going on after errors, instead of the
  native import (which stops at the first error and applies nothing).
  TOOL is the roundtrip_tool binary; FILEs are names in the corpus's sql/
  directory without .sql (default: the list below). The cluster is the one
  PGHOST, PGPORT and PGUSER name; QUELT_TEST_PG* are set from them for the
  tool. Prints the figures and writes the details to regress_check.out in
  the working directory.
"""
import os
import re
import subprocess
import sys
import tempfile

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../shared/corpus/pg-regress/sql")
if not os.path.isdir(CORPUS):
    CORPUS = "/work/shared/corpus/pg-regress/sql"

FILES = """create_misc create_operator create_procedure create_schema create_table create_type create_view
create_index create_aggregate create_function_sql create_cast create_am create_table_like inherit generated identity
alter_table alter_generic alter_operator collate compression constraints domain enum fast_default foreign_key
functional_deps hash_part indexing matview money multirangetypes namespace partition_info polymorphism rangetypes
reloptions replica_identity rowtypes rules sequence stats_ext triggers tsdicts typed_table updatable_views with
arrays cluster returning""".split()

PGBIN = "/usr/lib/postgresql/15/bin"


def psql(db, *args, check=True, **kw):
    cmd = [os.path.join(PGBIN, "psql"), "-X", "-q", "-d", db] + list(args)
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


def q(db, sql):
    return psql(db, "-At", "-c", sql).stdout


def entries(dump):
    """pg_dump -s text -> {(type, schema, name): text}."""
    out = {}
    cur = None
    head = re.compile(r"^-- Name: (.*); Type: (.*); Schema: (.*); Owner: .*$")
    pending = ""  # SET lines between entries belong to the entry after them
    for line in dump.splitlines():
        if line.startswith("SET default_t"):
            pending += line + "\n"
            continue
        m = head.match(line)
        if m:
            cur = (m.group(2), m.group(3), m.group(1))
            n = 2
            while cur in out:  # overloaded names stay apart
                cur = (m.group(2), m.group(3), f"{m.group(1)} #{n}")
                n += 1
            out[cur] = pending
            pending = ""
            continue
        if cur is None or line.startswith("--") or line.startswith("\\"):
            continue
        out[cur] += line + "\n"
    return {k: v.strip() for k, v in out.items()}


def norm(s):
    return re.sub(r'[\s"]', "", s).lower()


def left_keys(kind, name):
    """The (schema, name) keys of pg_dump entries a leftOut object covers."""
    keys = set()
    name = name.replace('"', "")
    m = re.match(r"^(.*) on (?:domain )?([^.]*)\.(.*)$", name)
    if m and kind in ("rule", "trigger", "constraint", "policy"):
        keys.add((m.group(2), norm(f"{m.group(3)} {m.group(1)}")))
        keys.add((m.group(2), norm(m.group(1))))
        return keys
    if kind == "cast":
        keys.add(("-", norm(f"CAST ({name})")))
        return keys
    if kind == "default":
        parts = name.split(".")
        if len(parts) >= 3:
            keys.add((parts[0], norm(" ".join(parts[1:]))))
        return keys
    for pre in ("grants on ", "owner of ", "tablespace of "):
        if kind.startswith(pre):
            break
    if "." in name:
        schema, rest = name.split(".", 1)
        keys.add((schema, norm(rest)))
        keys.add((schema, norm(re.sub(r"\(.*$", "", rest))))
        keys.add((schema, norm(rest.split(" using ")[0])))
    else:
        keys.add(("-", norm(name)))
    return keys


def covered(entry, keys):
    typ, schema, name = entry
    name = re.sub(r" #\d+$", "", name)
    cands = {norm(name), norm(re.sub(r"\(.*$", "", name))}
    if typ == "COMMENT":
        # "TABLE t", "COLUMN t.c", "CONSTRAINT c ON t", "FUNCTION f(x)"
        rest = name.split(" ", 1)[1] if " " in name else name
        m = re.match(r"^(.*) ON (?:DOMAIN )?(.*)$", rest)
        if m:
            cands |= {norm(f"{m.group(2)} {m.group(1)}"), norm(m.group(2))}
        cands |= {norm(rest), norm(re.sub(r"\(.*$", "", rest)), norm(rest.split(".")[0])}
    else:
        # "t c" of defaults, constraints, triggers, rules: the table too
        cands.add(norm(name.split(" ")[0]))
    return any((schema, c) in keys or ("-", c) in keys for c in cands)


def rows(db):
    tables = q(db, "select format('%I.%I', n.nspname, c.relname) from pg_class c join pg_namespace n"
                   " on n.oid = c.relnamespace where c.relkind = 'r' and n.nspname not in"
                   " ('pg_catalog', 'information_schema') and n.nspname not like 'pg\\_%' order by 1").split("\n")
    out = {}
    for t in filter(None, tables):
        r = psql(db, "-At", "-c", "set extra_float_digits = 3; set datestyle = 'ISO';"
                 f" copy (select x::text from {t} x order by 1) to stdout", check=False)
        out[t] = r.stdout if r.returncode == 0 else "error: " + r.stderr
    return out


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 64
    tool = args.pop(0)
    keep = "--keep" in args
    with_psql = "--psql" in args
    args = [a for a in args if a not in ("--keep", "--psql")]
    files = args or FILES
    env = os.environ
    env.setdefault("PGHOST", "127.0.0.1")
    env.setdefault("PGUSER", "postgres")
    env["QUELT_TEST_PGHOST"] = env["PGHOST"]
    env["QUELT_TEST_PGPORT"] = env.get("PGPORT", "5432")
    env["QUELT_TEST_PGUSER"] = env["PGUSER"]
    env["PG_ABS_SRCDIR"] = "/nonexistent"
    env["PG_LIBDIR"] = "/usr/lib/postgresql/15/lib"
    env["PG_DLSUFFIX"] = ".so"
    src, dst = f"qreg_src_{os.getpid()}", f"qreg_dst_{os.getpid()}"
    for db in (src, dst):
        psql("postgres", "-c", f"create database {db} template template0 encoding 'UTF8'")
    tmp = tempfile.mkdtemp(prefix="qreg-")
    report = []
    try:
        for f in ["test_setup"] + files:
            psql(src, "-f", os.path.join(CORPUS, f + ".sql"), check=False, cwd=tmp)
        dump = os.path.join(tmp, "native.sql")
        r = subprocess.run([tool, src, dump] + ([] if with_psql else [dst]), capture_output=True, text=True)
        left = [tuple(line.split("\t", 1)) for line in r.stdout.splitlines() if "\t" in line]
        imported = r.returncode == 0
        report.append(f"export+import status {r.returncode}: {r.stderr.strip()[:2000]}")
        if with_psql and imported:
            p = psql(dst, "-f", dump, check=False)
            errors = [line for line in p.stderr.splitlines() if "ERROR" in line]
            print(f"psql: {len(errors)} errors")
            report += ["psql " + e for e in errors]
        keys = set()
        for kind, name in left:
            keys |= left_keys(kind, name)

        def schema(db):
            return subprocess.run([os.path.join(PGBIN, "pg_dump"), "-s", "--no-owner", "--no-privileges", "-d", db],
                                  check=True, capture_output=True, text=True).stdout

        a, b = entries(schema(src)), entries(schema(dst))
        equal = named = lost = 0
        for k, v in sorted(a.items()):
            if b.get(k) == v:
                equal += 1
            elif covered(k, keys):
                named += 1
                report.append(f"named {k}")
            else:
                lost += 1
                report.append(f"LOST {k}\n  src: {v[:600]}\n  dst: {b.get(k, '<missing>')[:600]}")
        extra = [k for k in b if k not in a]
        for k in extra:
            report.append(f"EXTRA {k}: {b[k][:300]}")
        ra, rb = rows(src), rows(dst)
        t_equal = sum(1 for t in ra if rb.get(t) == ra[t])
        t_named = sum(1 for t in ra if rb.get(t) != ra[t] and covered(("TABLE",) + tuple(t.replace('"', "").split(".", 1)), keys))
        t_lost = len(ra) - t_equal - t_named
        for t in ra:
            if rb.get(t) != ra[t]:
                report.append(f"ROWS {t}: {len(ra[t])} bytes vs {len(rb.get(t) or '')}")
        kinds = {}
        for kind, _ in left:
            kinds[kind] = kinds.get(kind, 0) + 1
        print(f"import {'ok' if imported else 'FAILED'}")
        print(f"schema objects: {len(a)} in source; equal {equal}; named in leftOut {named}; lost {lost};"
              f" extra in copy {len(extra)}")
        print(f"tables: {len(ra)}; rows equal {t_equal}; named in leftOut {t_named}; lost {t_lost}")
        print(f"leftOut: {len(left)} entries: " + ", ".join(f"{k} {n}" for k, n in sorted(kinds.items())))
        with open("regress_check.out", "w") as fh:
            fh.write("\n".join(report) + "\n")
            fh.write("\n".join(f"leftOut {k}\t{n}" for k, n in left) + "\n")
    finally:
        if not keep:
            for db in (src, dst):
                psql("postgres", "-c", f"drop database if exists {db} with (force)", check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
