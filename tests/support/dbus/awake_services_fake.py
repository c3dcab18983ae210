#!/usr/bin/python3
# A fake of login1 (system bus) and the ScreenSaver service (session bus) for tests. It records every call as a JSON
# line in the log file, hands out pipe ends as sleep inhibitor descriptors, notes when the caller closes one, and
# answers a small test interface: SetRefuse(b) makes Inhibit fail, EmitPrepareForSleep(b) sends the signal.
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

session_address, system_address, log_path = sys.argv[1:4]
DBusGMainLoop(set_as_default=True)
log = open(log_path, "a", buffering=1)


def record(**entry):
    log.write(json.dumps(entry) + "\n")
    log.flush()


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")
        self.next_cookie = 41

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="ss", out_signature="u")
    def Inhibit(self, application, reason):
        self.next_cookie += 1
        record(call="Inhibit", application=str(application), reason=str(reason), cookie=self.next_cookie)
        return dbus.UInt32(self.next_cookie)

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        record(call="UnInhibit", cookie=int(cookie))


class Login1(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")
        self.refuse = False
        self.count = 0

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        if self.refuse:
            record(call="login1.Inhibit", what=str(what), refused=True)
            raise dbus.exceptions.DBusException("access denied", name="org.freedesktop.DBus.Error.AccessDenied")
        self.count += 1
        number = self.count
        read_end, write_end = os.pipe()
        record(call="login1.Inhibit", what=str(what), who=str(who), why=str(why), mode=str(mode), number=number)

        def closed(fd, condition):
            record(call="login1.Released", number=number)
            os.close(fd)
            return False

        GLib.io_add_watch(read_end, GLib.IO_HUP | GLib.IO_ERR, closed)
        reply = dbus.types.UnixFd(write_end)
        os.close(write_end)
        return reply

    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.method("test.Fake", in_signature="b", out_signature="")
    def SetRefuse(self, refuse):
        self.refuse = bool(refuse)

    @dbus.service.method("test.Fake", in_signature="b", out_signature="")
    def EmitPrepareForSleep(self, start):
        self.PrepareForSleep(bool(start))


session = dbus.bus.BusConnection(session_address)
system = dbus.bus.BusConnection(system_address)
names = [dbus.service.BusName("org.freedesktop.ScreenSaver", session),
         dbus.service.BusName("org.freedesktop.login1", system)]
objects = [ScreenSaver(session), Login1(system)]
print("ready", flush=True)
GLib.MainLoop().run()
