#!/usr/bin/python3
"""Drives a running program the way assistive technology does: over AT-SPI, finding objects by
their role and name, doing their actions, reading their texts. No coordinates, no pointer.

    atspi_driver.py [--timeout S] PID COMMAND ARGS...   one command; exit 1 when it fails
    atspi_driver.py --serve PID                         commands from standard input

With --serve, each input line is a JSON list [TIMEOUT, COMMAND, ARGS...] and each answer one
JSON line {"ok": BOOL, "out": TEXT}. A server follows the focus events as a screen reader does:
GTK reports the focus of a drop-down on the drop-down, whose own state never says "focused".

Commands (each waits, up to the time-out, for what it needs):
    press ROLE NAME        does the first action ("click", "toggle", ...) of a shown, enabled object
    set-text ROLE NAME T   replaces the text of a shown editable object
    wait ROLE NAME         until a shown object with that role and name is there
    gone ROLE NAME         until no shown object with that role and name is there
    enabled ROLE NAME      until that object is there and reacts
    focus ROLE NAME        until that object has the keyboard focus
    reveal ROLE NAME       moves the keyboard focus to a visible object scrolled out of view
                           (as a screen reader's structural navigation does), so it is shown
    focused                prints the role and name of the object with the focus
    focus-leaves ROLE NAME until the focus is on another object; prints its role and name
    describe ROLE NAME     prints its description
    names ROLE             prints the names of the shown objects with that role, one a line

ROLE is AT-SPI's role name ("push button", "toggle button", "combo box", "notification", ...).
A NAME is the object's name, else the name of the label that labels it (an entry, a drop-down).
Needs Debian's python3 with python3-pyatspi and an accessibility bus (tools/with-display.sh).
"""
import argparse
import json
import sys
import time

import pyatspi
from gi.repository import GLib


def spoken_name(obj):
    """What a screen reader calls the object: the labels that label it, else its own name."""
    labels = []
    try:
        for relation in obj.getRelationSet():
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                labels += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    except Exception:
        pass
    labels = [label for label in labels if label]
    return " ".join(labels) if labels else (obj.name or "")


def shown(obj):
    states = obj.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def walk(obj, out):
    """Every shown object below `obj`, in tree order. A drop-down's menu is left out: its items
    are shown only while it is open."""
    if obj is None or not shown(obj):
        return
    out.append(obj)
    if obj.getRole() == pyatspi.ROLE_COMBO_BOX:
        return
    for i in range(obj.childCount):
        walk(obj.getChildAtIndex(i), out)


def shown_objects(pid):
    app = application(pid)
    if app is None:
        return []
    out = []
    for i in range(app.childCount):
        walk(app.getChildAtIndex(i), out)
    return out


def visible_objects(obj, out):
    """Every visible object below `obj`, shown or scrolled out of view."""
    if obj is None or not obj.getState().contains(pyatspi.STATE_VISIBLE):
        return
    out.append(obj)
    if obj.getRole() == pyatspi.ROLE_COMBO_BOX:
        return
    for i in range(obj.childCount):
        visible_objects(obj.getChildAtIndex(i), out)


def matching(pid, role, name):
    return [o for o in shown_objects(pid) if o.getRoleName() == role and (name is None or spoken_name(o) == name)]


def pump():
    """Delivers the events that have come in (focus changes) to their listeners."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def until(what, timeout):
    """Calls `what` until it gives something true, or the time is out; gives the last value. An
    object that goes away while being read is a miss, not a failure."""
    end = time.monotonic() + timeout
    value = None
    while True:
        pump()
        try:
            value = what()
        except Exception:  # the tree changed under the walk
            value = None
        if value or time.monotonic() >= end:
            return value
        time.sleep(0.05)


class Failed(Exception):
    pass


class Driver:
    def __init__(self, pid):
        self.pid = pid
        self.focus_event = None  # the object of the last "focused" event, in a server

    def follow_focus(self):
        def on_focus(event):
            if event.detail1:
                self.focus_event = event.source
        pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")

    def shown_text(self):
        seen = until(lambda: ["%s «%s»" % (o.getRoleName(), spoken_name(o)) for o in shown_objects(self.pid)], 1)
        return ", ".join(seen or []) or "nothing"

    def focused(self):
        """The object with the keyboard focus: the innermost shown one whose state says so, else
        the last one a focus event named, while it is shown. The button inside a drop-down
        stands for the drop-down, as screen readers take it."""
        found = [o for o in shown_objects(self.pid) if o.getState().contains(pyatspi.STATE_FOCUSED)]
        obj = found[-1] if found else None
        event = self.focus_event
        if obj is None and event is not None and event.get_process_id() == self.pid and shown(event):
            obj = event
        if obj is not None and obj.getRoleName() == "toggle button":
            combo = pyatspi.findAncestor(obj, lambda o: o is not None and o.getRole() == pyatspi.ROLE_COMBO_BOX)
            if combo is not None:
                obj = combo
        return obj

    def run(self, timeout, command, args):
        """Does one command; gives its output, raises Failed with the reason."""
        role = args[0] if args else None
        name = args[1] if len(args) > 1 else None

        def one():
            found = matching(self.pid, role, name)
            return found[0] if found else None

        def fail(message):
            raise Failed("%s; shown: %s" % (message, self.shown_text()))

        def describe(obj):
            return "%s\t%s" % (obj.getRoleName(), spoken_name(obj)) if obj is not None else "nothing"

        if command == "press":
            def press():
                obj = one()
                if obj is None or not obj.getState().contains(pyatspi.STATE_SENSITIVE):
                    return False
                obj.queryAction().doAction(0)
                return True
            if not until(press, timeout):
                fail("no enabled %s «%s» to press" % (role, name))
        elif command == "set-text":
            if not until(lambda: (lambda o: o is not None and o.queryEditableText().setTextContents(args[2]))(one()),
                         timeout):
                fail("no editable %s «%s»" % (role, name))
        elif command == "reveal":
            def reveal():
                app = application(self.pid)
                found = []
                for i in range(app.childCount if app is not None else 0):
                    visible_objects(app.getChildAtIndex(i), found)
                for obj in found:
                    if obj.getRoleName() == role and spoken_name(obj) == name:
                        return obj.queryComponent().grabFocus() and one() is not None
                return False
            if not until(reveal, timeout):
                fail("no visible %s «%s» to reveal" % (role, name))
        elif command == "wait":
            if not until(one, timeout):
                fail("no %s «%s»" % (role, name))
        elif command == "gone":
            if not until(lambda: not matching(self.pid, role, name), timeout):
                fail("%s «%s» is still shown" % (role, name))
        elif command == "enabled":
            if not until(lambda: (lambda o: o is not None and o.getState().contains(pyatspi.STATE_SENSITIVE))(one()),
                         timeout):
                fail("no enabled %s «%s»" % (role, name))
        elif command == "focused":
            obj = until(self.focused, timeout)
            if obj is None:
                fail("nothing has the focus")
            return describe(obj)
        elif command == "focus":
            if not until(lambda: (lambda o: o is not None and describe(o) == "%s\t%s" % (role, name))(self.focused()),
                         timeout):
                fail("the focus is not on %s «%s» but on %s" % (role, name, describe(until(self.focused, 1))))
        elif command == "focus-leaves":
            obj = until(lambda: (lambda o: o if o is not None and describe(o) != "%s\t%s" % (role, name) else None)(
                self.focused()), timeout)
            if obj is None:
                fail("the focus stayed on %s «%s»" % (role, name))
            return describe(obj)
        elif command == "describe":
            obj = until(one, timeout) or fail("no %s «%s»" % (role, name))
            return obj.description or ""
        elif command == "names":
            return "\n".join(until(lambda: [spoken_name(o) for o in matching(self.pid, role, None)], timeout) or [])
        else:
            raise Failed("unknown command " + command)
        return ""


def serve(pid):
    driver = Driver(pid)
    driver.follow_focus()
    for line in sys.stdin:
        if not line.strip():
            continue
        timeout, command, *args = json.loads(line)
        try:
            answer = {"ok": True, "out": driver.run(float(timeout), command, args)}
        except Failed as e:
            answer = {"ok": False, "out": str(e)}
        print(json.dumps(answer, ensure_ascii=False), flush=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        serve(int(sys.argv[2]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timeout", type=float, default=15)
    parser.add_argument("pid", type=int)
    parser.add_argument("command")
    parser.add_argument("args", nargs="*")
    a = parser.parse_args()
    try:
        out = Driver(a.pid).run(a.timeout, a.command, a.args)
    except Failed as e:
        print("atspi: %s" % e, file=sys.stderr)
        sys.exit(1)
    if out:
        print(out)


if __name__ == "__main__":
    main()
