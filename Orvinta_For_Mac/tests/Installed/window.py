#!/usr/bin/python3
"""Reads and works the running orvinta window through its accessibility tree
(AT-SPI on the session bus of DBUS_SESSION_BUS_ADDRESS), as assistive
technology does: no hook of the program's own.

    window.py wait NAME [SECONDS]       until a showing element is named NAME
    window.py gone NAME [SECONDS]       until none is
    window.py press NAME [SECONDS]      the element's first action (a button's press)
    window.py click NAME [SECONDS]      a mouse click at the element's middle (xdotool)
    window.py type NAME TEXT [SECONDS]  clicks into the element NAME and types TEXT (xdotool)
    window.py text NAME [SECONDS]       prints the element's description or text
    window.py name NAME [SECONDS]       prints the element's accessible name
    window.py value NAME [SECONDS]      prints the element's text (what a field holds)
    window.py checked NAME [SECONDS]    exits 0 when the element is checked, 1 when not
    window.py scroll NAME [SECONDS]     turns the mouse wheel over the window until NAME shows
    window.py names                     prints every showing element: role, name, description

Exits 1 (with the showing elements on standard error) when NAME does not
come within SECONDS (default 20). An element is named by its accessible name
or description, and may carry its role before a colon ("push button:Connect").
A name with "*" in it is a pattern for the accessible name ("panel:*In
use*"). Where several elements match, "#N" after the name takes the Nth in
the tree's order, "#-N" the Nth from its end ("push button:Connect#-1": the
tab, which comes after the page's own connect button).
"""
import fnmatch
import os
import subprocess
import sys
import time

import pyatspi

# The program's name on the accessibility bus.
APPLICATION = os.environ.get("ACCESSIBLE_APPLICATION", "orvinta")


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == APPLICATION:
            return app
    return None


def showing(node, depth=0):
    """Every showing element under node, depth first, at most 64 levels."""
    if node is None or depth > 64:
        return
    try:
        states = node.getState()
        visible = states.contains(pyatspi.STATE_SHOWING)
        count = node.childCount
    except Exception:
        return
    if depth > 1 and not visible:
        return
    yield node
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        yield from showing(child, depth + 1)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except Exception:
        return ""


def describe(node):
    try:
        return f"{node.getRoleName()}\t{node.name}\t{node.description}\t{text_of(node)}"
    except Exception:
        return "?"


def listing():
    app = application()
    if app is None:
        return f"(no {APPLICATION} application on the accessibility bus)"
    return "\n".join(describe(node) for node in showing(app))


def matches(node, role, name):
    try:
        if role is not None and node.getRoleName() != role:
            return False
        if "*" in name:
            return fnmatch.fnmatchcase(node.name or "", name)
        return name in (node.name, node.description)
    except Exception:
        return False


def find(name, seconds):
    """NAME, or ROLE:NAME for an element of that role (as `names` prints it),
    with "#N" for the Nth match."""
    role = None
    index = 1
    if "#" in name:
        head, _, number = name.rpartition("#")
        if number.lstrip("-").isdigit() and int(number) != 0:
            name, index = head, int(number)
    if ":" in name:
        role, name = name.split(":", 1)
    deadline = time.monotonic() + seconds
    while True:
        app = application()
        if app is not None:
            found = [node for node in showing(app) if matches(node, role, name)]
            if len(found) >= abs(index):
                return found[index - 1] if index > 0 else found[index]
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.25)


def window_frame():
    app = application()
    return app.getChildAtIndex(0) if app is not None and app.childCount else None


def within_window(node, margin=12):
    if node is None:
        return False
    frame = window_frame()
    if frame is None:
        return False
    try:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        window = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except Exception:
        return False
    y = box.y + box.height // 2
    return window.y + margin <= y <= window.y + window.height - margin


def fail(message):
    print(message, file=sys.stderr)
    print(listing(), file=sys.stderr)
    sys.exit(1)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    verb = argv[1]
    if verb == "names":
        print(listing())
        return 0
    name = argv[2]
    if verb == "gone":
        seconds = float(argv[3]) if len(argv) > 3 else 20
        deadline = time.monotonic() + seconds
        while find(name, 0) is not None:
            if time.monotonic() >= deadline:
                fail(f"\"{name}\" is still shown after {seconds:g} s")
            time.sleep(0.25)
        return 0
    if verb == "scroll":
        seconds = float(argv[3]) if len(argv) > 3 else 20
        deadline = time.monotonic() + seconds
        # Until the element's middle, where a click goes, is well inside the
        # window: an element at the window's edge shows, but only in part.
        while not within_window(find(name, 0)):
            if time.monotonic() >= deadline:
                fail(f"\"{name}\" did not show while scrolling for {seconds:g} s")
            frame = window_frame()
            if frame is not None:
                box = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2),
                                "click", "--repeat", "5", "5"], check=True)
            time.sleep(0.25)
        return 0
    if verb == "type":
        value = argv[3]
        seconds = float(argv[4]) if len(argv) > 4 else 20
    else:
        seconds = float(argv[3]) if len(argv) > 3 else 20
    node = find(name, seconds)
    if node is None:
        fail(f"no showing element named \"{name}\" within {seconds:g} s")
    if verb == "wait":
        return 0
    if verb == "name":
        print(node.name)
        return 0
    if verb == "value":
        print(text_of(node))
        return 0
    if verb == "checked":
        return 0 if node.getState().contains(pyatspi.STATE_CHECKED) else 1
    if verb == "press":
        action = node.queryAction()
        if action.nActions < 1:
            fail(f"\"{name}\" has no action")
        action.doAction(0)
        return 0
    if verb in ("type", "click"):
        # A click into the element (and the keys), as a person does it.
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = box.x + box.width // 2, box.y + box.height // 2
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)
        if verb == "click":
            return 0
        time.sleep(0.3)
        subprocess.run(["xdotool", "type", "--delay", "20", value], check=True)
        return 0
    if verb == "text":
        print(node.description or text_of(node))
        return 0
    print(f"unknown verb {verb}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
