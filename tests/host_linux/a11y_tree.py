#!/usr/bin/python3
"""Prints the accessibility tree of one running program, read over AT-SPI, as JSON.

Usage: a11y_tree.py PID

Output: a list of the nodes that are visible, depth first, each
{"depth": n, "role": "push button", "name": "...", "description": "...", "states": [...]}.
Exits 2 when no application with that process id is on the accessibility bus.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def states_of(node):
    states = node.get_state_set().get_states()
    return sorted(Atspi.StateType(s).value_nick for s in states)


def walk(node, depth, out):
    try:
        states = states_of(node)
        # The standard AT-SPI name of the role, not the toolkit's own wording for it.
        role = Atspi.role_get_name(node.get_role())
        name = node.get_name() or ""
        description = node.get_description() or ""
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return  # gone while we looked
    # Hidden widgets stay in Qt's tree; a reader skips them, and so does this listing. (Scrolled
    # out of sight is still there: "showing" would drop it.)
    if depth > 0 and "visible" not in states:
        return
    out.append({"depth": depth, "role": role, "name": name, "description": description, "states": states})
    for i in range(count):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, depth + 1, out)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 64
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            if app.get_process_id() != pid:
                continue
        except gi.repository.GLib.Error:
            continue
        out = []
        walk(app, 0, out)
        json.dump(out, sys.stdout, ensure_ascii=False)
        print()
        return 0
    print("no application with process id %d on the accessibility bus" % pid, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
