#!/usr/bin/python3
"""A stand-in window manager that only names itself (no frames, no focus policy).

Usage: fake_wm.py NAME — sets the EWMH check window with _NET_WM_NAME = NAME, prints "ready",
and keeps its X connection open (closing it would destroy the check window) until stdin closes.
"""
import sys

from Xlib import X, Xatom, display

d = display.Display()
root = d.screen().root
CHECK = d.intern_atom("_NET_SUPPORTING_WM_CHECK")
NAME = d.intern_atom("_NET_WM_NAME")
UTF8 = d.intern_atom("UTF8_STRING")
SUPPORTED = d.intern_atom("_NET_SUPPORTED")
chk = root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent, X.InputOnly, X.CopyFromParent)
chk.change_property(CHECK, Xatom.WINDOW, 32, [chk.id])
chk.change_property(NAME, UTF8, 8, sys.argv[1].encode())
root.change_property(SUPPORTED, Xatom.ATOM, 32, [])
root.change_property(CHECK, Xatom.WINDOW, 32, [chk.id])
d.sync()
print("ready", flush=True)
sys.stdin.read()
root.delete_property(CHECK)
root.delete_property(SUPPORTED)
d.sync()
