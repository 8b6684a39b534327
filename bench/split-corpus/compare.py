#!/usr/bin/env python3
"""compare.py PSQL_LOG SPLIT_OUT: whether the splitter's statements are psql's.

PSQL_LOG is psql's log file (-L) of a run of the script: each query it sent
between its "QUERY" lines. SPLIT_OUT is what bench_split_corpus printed.
Both sides are compared without the comments and blanks in front of a
statement, its ";" and the blanks after it, and without empty lines (psql
leaves out the empty lines of a statement outside quotes); psql's empty
statements (";;") are left out, as the import skips them.

Exit status 0: the same statements; 2: the same, but for statements the
import refuses (psql sent them; the splitter stopped there with an error);
1: they differ (the first difference is printed).
"""
import sys

BLANKS = ' \t\n\r\f\v'


def strip_lead(q):
    while True:
        q = q.lstrip(BLANKS)
        if q.startswith('--'):
            nl = q.find('\n')
            q = '' if nl < 0 else q[nl + 1:]
            continue
        if q.startswith('/*'):
            depth, i = 0, 0
            while i < len(q):
                if q.startswith('/*', i):
                    depth, i = depth + 1, i + 2
                elif q.startswith('*/', i):
                    depth, i = depth - 1, i + 2
                    if depth == 0:
                        break
                else:
                    i += 1
            q = q[i:]
            continue
        return q


def norm(q):
    q = '\n'.join(line for line in q.split('\n') if line != '')
    q = strip_lead(q).rstrip(BLANKS)
    if q.endswith(';'):
        q = q[:-1].rstrip(BLANKS)
    return q


def psql_log(path):
    t = open(path, encoding='utf-8', errors='surrogateescape').read()
    head, tail = '********* QUERY **********\n', '\n**************************\n\n'
    out, i = [], 0
    while True:
        a = t.find(head, i)
        if a < 0:
            break
        b = t.find(tail, a + len(head))
        if b < 0:
            b = len(t)
        out.append(norm(t[a + len(head):b]))
        i = b + len(tail)
    return [q for q in out if q != '']


def split_out(path):
    t = open(path, encoding='utf-8', errors='surrogateescape').read()
    return [norm(x) for x in t.split('\n\x01--8<--\n') if x != '']


def main():
    p, o = psql_log(sys.argv[1]), split_out(sys.argv[2])
    if p == o:
        print('exact')
        return 0
    refused = [x for x in o if x.startswith('ERROR: ')]
    if refused and len(p) == len(o) and all(a == b or b.startswith('ERROR: ') for a, b in zip(p, o)):
        print('exact but %d refused: %s' % (len(refused), refused[0][:200]))
        return 2
    for k in range(max(len(p), len(o))):
        a = p[k] if k < len(p) else None
        b = o[k] if k < len(o) else None
        if a != b:
            print('differs at statement %d (psql %d, splitter %d)\n  psql:     %r\n  splitter: %r'
                  % (k + 1, len(p), len(o), (a or '')[:300], (b or '')[:300]))
            break
    return 1


if __name__ == '__main__':
    sys.exit(main())
