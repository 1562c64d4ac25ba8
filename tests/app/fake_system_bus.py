#!/usr/bin/python3
"""A login manager and a NetworkManager for a private system bus, with a control object.

Usage: fake_system_bus.py JOURNAL_DIR

The login manager hands out inhibitor locks as descriptors, refuses what the real one refuses
(unknown lock kinds or modes), and on Suspend announces sleep and waits for every delay lock
to be closed (at most InhibitDelayMaxSec, 5 s) before it "sleeps". Each release writes down the
journal entries (.job, .result) under JOURNAL_DIR at that moment. ru.kesto.Test on /test drives both and reads the events.
"""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

LOGIN1 = "org.freedesktop.login1"
MANAGER = "org.freedesktop.login1.Manager"
NM = "org.freedesktop.NetworkManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
TEST = "ru.kesto.Test"
WHATS = {"shutdown", "sleep", "idle", "handle-power-key", "handle-suspend-key",
         "handle-hibernate-key", "handle-lid-switch"}
INHIBIT_DELAY_MAX_MS = 5000

journal_dir = sys.argv[1]
events = []


def journal_names():
    names = []
    for folder, _, files in os.walk(journal_dir):
        names += [name[name.find("."):] for name in files
                  if name.endswith((".job", ".result"))]
    return " ".join(sorted(names))


class Login1(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")
        self.delays = set()
        self.suspending = False

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        if not what or any(part not in WHATS for part in what.split(":")):
            raise dbus.exceptions.DBusException(
                "Unknown kind of lock: " + what, name="org.freedesktop.DBus.Error.InvalidArgs")
        if mode not in ("block", "delay"):
            raise dbus.exceptions.DBusException(
                "Unknown mode " + mode, name="org.freedesktop.DBus.Error.InvalidArgs")
        read_end, write_end = os.pipe()
        events.append("inhibit %s %s" % (what, mode))
        if mode == "delay":
            self.delays.add(read_end)
        GLib.io_add_watch(read_end, GLib.IO_HUP | GLib.IO_ERR, self.released)
        handed = dbus.types.UnixFd(write_end)
        os.close(write_end)
        return handed

    def released(self, read_end, _condition):
        events.append("release: " + journal_names())
        self.delays.discard(read_end)
        os.close(read_end)
        if self.suspending and not self.delays:
            self.sleep()
        return False

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass

    def suspend(self):
        self.suspending = True
        self.PrepareForSleep(True)
        if not self.delays:
            self.sleep()
        else:
            GLib.timeout_add(INHIBIT_DELAY_MAX_MS, self.sleep)

    def sleep(self):
        if self.suspending:
            self.suspending = False
            events.append("slept: " + journal_names())
        return False


class NetworkManager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/NetworkManager")

    @dbus.service.signal(NM, signature="u")
    def StateChanged(self, state):
        pass

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Control(dbus.service.Object):
    def __init__(self, bus, login1, nm):
        super().__init__(bus, "/test")
        self.login1 = login1
        self.nm = nm

    @dbus.service.method(TEST)
    def Suspend(self):
        self.login1.suspend()

    @dbus.service.method(TEST)
    def Wake(self):
        self.login1.PrepareForSleep(False)

    @dbus.service.method(TEST, in_signature="u")
    def SetState(self, state):
        self.nm.StateChanged(dbus.UInt32(state))
        self.nm.PropertiesChanged(NM, {"State": dbus.UInt32(state)}, [])

    @dbus.service.method(TEST, in_signature="o")
    def SetPrimary(self, path):
        self.nm.PropertiesChanged(NM, {"PrimaryConnection": dbus.ObjectPath(path)}, [])

    @dbus.service.method(TEST, out_signature="as")
    def Events(self):
        return events


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    login1 = Login1(bus)
    nm = NetworkManager(bus)
    Control(bus, login1, nm)
    # Names last: a client that sees them finds every object in place.
    keep = [dbus.service.BusName(LOGIN1, bus), dbus.service.BusName(NM, bus)]
    print("ready", flush=True)
    GLib.MainLoop().run()
    del keep


if __name__ == "__main__":
    main()
