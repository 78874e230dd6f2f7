#!/usr/bin/python3
"""A stand-in for KDE's wallet service on a test's own session bus.

    wallet_stand_in.py PASSWORD_FILE LOG

KDE's DAV resource reads its password from the wallet and, where there is
none, asks for it in a dialog: with this on the bus it reads the password
kept in PASSWORD_FILE, whatever entry it asks for, and no dialog opens. Each
entry asked for is appended to LOG. Only what KDE's wallet library asks of
the service for an open, a folder and a password is answered.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.kde.kwalletd5"
INTERFACE = "org.kde.KWallet"
WALLET = "kdewallet"
HANDLE = 1


class Wallet(dbus.service.Object):
    def __init__(self, bus, password_file, log):
        super().__init__(bus, "/modules/kwalletd5")
        self.password_file = password_file
        self.log = log

    def asked(self, what):
        with open(self.log, "a") as f:
            f.write(what + "\n")

    @dbus.service.method(INTERFACE, in_signature="", out_signature="b")
    def isEnabled(self):
        return True

    @dbus.service.method(INTERFACE, in_signature="", out_signature="s")
    def networkWallet(self):
        return WALLET

    @dbus.service.method(INTERFACE, in_signature="", out_signature="s")
    def localWallet(self):
        return WALLET

    @dbus.service.method(INTERFACE, in_signature="", out_signature="as")
    def wallets(self):
        return [WALLET]

    @dbus.service.method(INTERFACE, in_signature="sxs", out_signature="i")
    def open(self, wallet, window, app):
        self.asked("open " + wallet)
        return HANDLE

    @dbus.service.method(INTERFACE, in_signature="sxsb", out_signature="i")
    def openAsync(self, wallet, window, app, handle_session):
        self.asked("openAsync " + wallet)
        transaction = 7
        GLib.idle_add(lambda: self.walletAsyncOpened(transaction, HANDLE) and False)
        return transaction

    @dbus.service.signal(INTERFACE, signature="ii")
    def walletAsyncOpened(self, transaction, handle):
        pass

    @dbus.service.method(INTERFACE, in_signature="s", out_signature="b")
    def isOpen(self, wallet):
        return True

    @dbus.service.method(INTERFACE, in_signature="ibs", out_signature="i")
    def close(self, handle, force, app):
        return 0

    @dbus.service.method(INTERFACE, in_signature="iss", out_signature="b")
    def hasFolder(self, handle, folder, app):
        return True

    @dbus.service.method(INTERFACE, in_signature="iss", out_signature="b")
    def createFolder(self, handle, folder, app):
        return True

    @dbus.service.method(INTERFACE, in_signature="is", out_signature="as")
    def folderList(self, handle, app):
        return ["Passwords"]

    @dbus.service.method(INTERFACE, in_signature="isss", out_signature="b")
    def hasEntry(self, handle, folder, key, app):
        return True

    @dbus.service.method(INTERFACE, in_signature="isss", out_signature="i")
    def entryType(self, handle, folder, key, app):
        return 1  # a password

    @dbus.service.method(INTERFACE, in_signature="isss", out_signature="s")
    def readPassword(self, handle, folder, key, app):
        self.asked("readPassword %s/%s" % (folder, key))
        with open(self.password_file) as f:
            return f.read().strip()

    @dbus.service.method(INTERFACE, in_signature="issss", out_signature="i")
    def writePassword(self, handle, folder, key, value, app):
        self.asked("writePassword %s/%s" % (folder, key))
        return 0


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    wallet = Wallet(bus, sys.argv[1], sys.argv[2])  # noqa: F841  kept for the loop's life
    name = dbus.service.BusName(NAME, bus)  # noqa: F841
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
