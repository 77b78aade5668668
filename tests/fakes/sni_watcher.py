#!/usr/bin/python3
"""A stand-in for a desktop panel's StatusNotifierWatcher (and, by its answer, its host).

Owns org.kde.StatusNotifierWatcher on the session bus and serves /StatusNotifierWatcher.
Writes one line per event to the log file (flushed at once):
  READY                     the name is ours and the object is served
  REGISTERED <name><path>   an item registered (a bus name gets /StatusNotifierItem)
  UNREGISTERED <name><path> the item's owner left the bus
--no-host makes IsStatusNotifierHostRegistered answer false, as a watcher without a panel.
Run with Debian's /usr/bin/python3 (python3-gi). Ends on SIGTERM or SIGINT.
"""
import argparse
import signal
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
IFACE = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--no-host", action="store_true")
    args = parser.parse_args()

    log = open(args.log, "a", buffering=1, encoding="utf-8")
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    items = {}  # "name/path" -> name watch id

    def say(line):
        log.write(line + "\n")
        log.flush()

    def on_call(conn, sender, path, iface, method, params, invocation):
        (arg,) = params.unpack()
        if method == "RegisterStatusNotifierItem":
            if arg.startswith("/"):
                owner, item_path = sender, arg
            else:
                owner, item_path = arg, "/StatusNotifierItem"
            key = owner + item_path
            if key not in items:
                def vanished(_conn, _name, key=key):
                    watch = items.pop(key, None)
                    if watch is not None:
                        Gio.bus_unwatch_name(watch)
                        conn.emit_signal(None, PATH, IFACE, "StatusNotifierItemUnregistered",
                                         GLib.Variant("(s)", (key,)))
                        say("UNREGISTERED " + key)
                items[key] = Gio.bus_watch_name_on_connection(
                    conn, owner, Gio.BusNameWatcherFlags.NONE, None, vanished)
                say("REGISTERED " + key)
                conn.emit_signal(None, PATH, IFACE, "StatusNotifierItemRegistered", GLib.Variant("(s)", (key,)))
            invocation.return_value(None)
        else:
            invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", sorted(items))
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", not args.no_host)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def on_bus(conn, name):
        conn.register_object(PATH, node.interfaces[0], on_call, on_get, None)

    def on_name(conn, name):
        say("READY")

    def on_lost(conn, name):
        say("LOST")
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, IFACE, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
