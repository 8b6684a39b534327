#!/usr/bin/env python3
"""strip.py FILE: the script as both psql and the splitter are given it.

Lines that psql reads as meta-commands (a backslash first) are left out,
but for the \\. that ends COPY data and data lines that begin with \\N; a
query that \\g and its kin end (\\gset, \\gx, \\gexec, \\gdesc,
\\crosstabview, \\watch) ends with ";" instead, and \\; becomes ";".
Variables stay as written (psql leaves an unset :name alone).
"""
import re
import sys

END_BY_META = re.compile(r'\\(gset|gexec|gdesc|gx|g|crosstabview|watch)\b.*$')

out = []
text = open(sys.argv[1], encoding='utf-8', errors='surrogateescape').read()
for line in text.split('\n'):
    s = line.lstrip(' \t')
    if s.startswith('\\') and not (s.rstrip() == '\\.' or s.startswith('\\N')):
        continue
    line = END_BY_META.sub(';', line)
    out.append(line.replace('\\;', ';'))
sys.stdout.write('\n'.join(out))
