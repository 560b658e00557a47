#!/usr/bin/env python3
"""Routines of the library taking more than N parameters (default 12), largest first.

Usage: tools/count_long_signatures.py [N] [folder]. Reads declarations and definitions at namespace or
class level in the folder's .cpp and .hpp files (default src); foreign declarations inside extern "C"
blocks (BLAS/LAPACK) are left out. A heuristic reader, not a parser: good for tracking the count.
"""
import re, sys, os
N = int(sys.argv[1]) if len(sys.argv) > 1 else 12
root = sys.argv[2] if len(sys.argv) > 2 else 'src'
def strip(t):
    t = re.sub(r'//[^\n]*', '', t)
    t = re.sub(r'/\*.*?\*/', '', t, flags=re.S)
    t = re.sub(r'"(\\.|[^"\\])*"', '""', t)
    t = re.sub(r"'(\\.|[^'\\])*'", "''", t)
    t = re.sub(r'^\s*#[^\n]*', '', t, flags=re.M)
    return t
KW = {'if','for','while','switch','return','catch','sizeof','decltype','alignof','static_assert','noexcept','requires','operator'}
res = {}
for d, _, fs in os.walk(root):
    for f in fs:
        if not f.endswith(('.cpp', '.hpp')): continue
        p = os.path.join(d, f); t = strip(open(p).read())
        stack = []; i = 0; n = len(t)
        while i < n:
            c = t[i]
            if c == '{':
                head = t[max(0, i-300):i]
                kind = ('extern' if re.search(r'extern\s*""\s*$', head) else
                        'ns' if re.search(r'(namespace\s*\w*|(struct|class|union)\s+\w+[^;{}()]*)\s*$', head) else 'code')
                stack.append(kind); i += 1; continue
            if c == '}':
                if stack: stack.pop()
                i += 1; continue
            if c == '(' and 'code' not in stack and 'extern' not in stack:
                m = re.search(r'([A-Za-z_]\w*)\s*$', t[:i])
                if m and m.group(1) not in KW:
                    # balanced parens
                    dep = 0; j = i
                    while j < n:
                        if t[j] == '(': dep += 1
                        elif t[j] == ')':
                            dep -= 1
                            if dep == 0: break
                        j += 1
                    args = t[i+1:j]
                    after = t[j+1:j+200]
                    if re.match(r'\s*(const\s*)?(noexcept\s*(\([^)]*\))?\s*)?(override\s*)?(->[^{;]*)?[{;]', after) or re.match(r'\s*:', after):
                        # count top-level commas
                        dep = 0; k = 1; empty = args.strip() in ('', 'void')
                        for ch in args:
                            if ch in '(<[{': dep += 1
                            elif ch in ')>]}': dep -= 1
                            elif ch == ',' and dep == 0: k += 1
                        cnt = 0 if empty else k
                        # skip calls (statement context): require a type-ish token before the name
                        pre = t[max(0, i-len(m.group(1))-80):m.start(1)].rstrip()
                        if cnt > N and pre and (re.search(r'[\w&*>:]$', pre)) and not re.search(r'(return|=|\bnew)\s*$', pre):
                            key = m.group(1)
                            res.setdefault(key, set()).add((cnt, p))
                    i = j + 1; continue
            i += 1
rows = sorted(((max(c for c, _ in v), k, sorted({p for _, p in v})) for k, v in res.items()), reverse=True)
for c, k, ps in rows:
    print(f'{c:3d} {k:40s} {ps[0]}')
print(f'{len(rows)} routines take more than {N} parameters', file=sys.stderr)
