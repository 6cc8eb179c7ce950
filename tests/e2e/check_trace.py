#!/usr/bin/env python3
"""Reads an strace log of the program and lists everything it did outside the
board root: writes, creations, removals, device opens, foreign programs and
network interface requests."""
import re
import sys

trace, root, app = sys.argv[1], sys.argv[2].rstrip('/'), sys.argv[3]

WRITE_FLAGS = ('O_WRONLY', 'O_RDWR', 'O_CREAT', 'O_TRUNC', 'O_APPEND')
ALLOWED_DEVICES = {'/dev/null'}
line_re = re.compile(r'^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?)')
path_re = re.compile(r'"((?:[^"\\]|\\.)*)"')


def inside(path):
    return path == root or path.startswith(root + '/')


problems = []
# Processes of the board's stand-in tools (and their children) are the
# board's own business, not the program's.
tool_pids = set()
pending = {}
unfinished_re = re.compile(r'^(\d+)\s+(.*) <unfinished \.\.\.>$')
resumed_re = re.compile(r'^(\d+)\s+<\.\.\. \w+ resumed>(.*)$')
with open(trace, errors='replace') as f:
    for raw in f:
        raw = raw.rstrip('\n')
        u = unfinished_re.match(raw)
        if u:
            pending[u.group(1)] = u.group(2)
            continue
        r = resumed_re.match(raw)
        if r and r.group(1) in pending:
            raw = r.group(1) + ' ' + pending.pop(r.group(1)) + r.group(2)
        m = line_re.match(raw)
        if not m:
            continue
        pid, call, args, result = m.groups()
        if call in ('clone', 'clone3', 'fork', 'vfork'):
            if pid in tool_pids and result.isdigit():
                tool_pids.add(result)
            continue
        if pid in tool_pids:
            continue
        paths = path_re.findall(args)
        failed = result.startswith('-')
        if call in ('open', 'openat', 'creat'):
            if not paths:
                continue
            path = paths[0]
            if not path.startswith('/'):
                continue  # relative to the working folder, which is the caller's own
            writes = call == 'creat' or any(flag in args for flag in WRITE_FLAGS)
            if path.startswith('/dev/') and path not in ALLOWED_DEVICES and not failed:
                problems.append('device opened outside the board: ' + raw.strip())
            elif writes and not inside(path) and path not in ALLOWED_DEVICES and not failed:
                problems.append('write outside the board: ' + raw.strip())
        elif call in ('mkdir', 'mkdirat', 'unlink', 'unlinkat', 'rmdir', 'rename', 'renameat', 'renameat2',
                      'link', 'linkat', 'symlink', 'symlinkat', 'truncate', 'chmod', 'fchmodat', 'chown', 'fchownat'):
            for path in paths:
                if path.startswith('/') and not inside(path):
                    problems.append('change outside the board: ' + raw.strip())
        elif call == 'execve':
            if failed or not paths:
                continue
            path = paths[0]
            if path == app:
                continue
            if path.startswith(root + '/bin/'):
                tool_pids.add(pid)
            else:
                problems.append('foreign program run: ' + raw.strip())
        elif call == 'ioctl':
            if re.search(r'SIOC[SG]IF|SIOCADDRT|SIOCDELRT|WDIOC|RTC_', args):
                problems.append('request on a real device or interface: ' + raw.strip())

if problems:
    print('\n'.join(problems[:50]))
    print('FAIL: %d problems' % len(problems))
    sys.exit(1)
print('nothing outside the board root was touched')
