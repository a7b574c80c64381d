#!/usr/bin/env python3
"""Prints "role<TAB>name" for every node of one program's AT-SPI tree.

Usage: accessible_tree_reader.py PID. Bounded: at most 20000 nodes, depth 40,
and 45 seconds in all.
"""
import signal
import sys
import time

import pyatspi

signal.alarm(45)
pid = int(sys.argv[1])


def find_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        candidate = desktop.getChildAtIndex(i)
        try:
            if candidate is not None and candidate.get_process_id() == pid:
                return candidate
        except Exception:
            continue
    return None


# The program registers a moment after it joins the accessibility bus.
app = None
for attempt in range(100):
    app = find_app()
    if app is not None:
        break
    time.sleep(0.2)
if app is None:
    print("the program is not in the accessibility tree", file=sys.stderr)
    sys.exit(1)

seen = 0
stack = [(app, 0)]
while stack and seen < 20000:
    node, depth = stack.pop()
    seen += 1
    try:
        print(f"{node.getRoleName()}\t{node.name}")
        if depth < 40:
            for i in reversed(range(node.childCount)):
                stack.append((node.getChildAtIndex(i), depth + 1))
    except Exception as error:  # a node gone meanwhile
        print(f"?\t{error}", file=sys.stderr)
