#!/usr/bin/python3
"""A tray host and a notification service for tests, on the session bus of $DBUS_SESSION_BUS_ADDRESS.

  tray_host.py serve      owns org.kde.StatusNotifierWatcher (a host is always registered) and
                          org.freedesktop.Notifications (each Notify call is recorded), shows the
                          registered item's icon in a small window and can open its menu there,
                          and answers the test's questions as net.quorvantis.TestTray.
  tray_host.py METHOD [ARG]  asks the running host and prints the answer:
      item     the registered item as "BUS PATH" (empty when none)
      icon     the item's icon name
      menu     the item's menu over dbusmenu, one line per item: ID<TAB>LABEL<TAB>enabled|disabled
               (separators and hidden items left out)
      click    LABEL: sends a "clicked" event to the menu item with that label; prints its id
      popup    opens the menu, as a tray would on a click, for a screenshot; "close" shuts it
      notices  every notification received, one JSON object per line (summary, body, replaces_id)
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
NOTIFY = "org.freedesktop.Notifications"
TEST = "net.quorvantis.TestTray"


def item_props(bus, where):
    name, path = where
    return dbus.Interface(bus.get_object(name, path), "org.freedesktop.DBus.Properties")


def layout_items(bus, where):
    """The menu's items as (id, label, enabled), visible and not separators, in order."""
    name, _ = where
    menu_path = item_props(bus, where).Get(ITEM, "Menu")
    menu = dbus.Interface(bus.get_object(name, menu_path), MENU)
    _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    out = []

    def walk(node):
        ident, props, children = node
        if ident != 0 and props.get("type", "standard") != "separator" and props.get("visible", True):
            out.append((int(ident), str(props.get("label", "")), bool(props.get("enabled", True))))
        for child in children:
            walk(child)

    walk(root)
    return menu, out


def serve():
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk

    # Without a display the host still takes items and notices; only the icon window is left out.
    shown = bool(os.environ.get("DISPLAY")) and Gtk.init_check(sys.argv)[0]

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    state = {"item": None, "notices": [], "next_id": 1}

    class Watcher(dbus.service.Object):
        @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            path = service if service.startswith("/") else "/StatusNotifierItem"
            name = sender if service.startswith("/") else service
            state["item"] = (str(name), str(path))
            self.StatusNotifierItemRegistered("%s%s" % (name, path))

        @dbus.service.method(WATCHER, in_signature="s")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="")
        def StatusNotifierHostRegistered(self):
            pass

        @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
        def Get(self, interface, prop):
            return self.GetAll(interface)[prop]

        @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            items = ["%s%s" % state["item"]] if state["item"] else []
            return {"IsStatusNotifierHostRegistered": True,
                    "RegisteredStatusNotifierItems": dbus.Array(items, signature="s"),
                    "ProtocolVersion": dbus.Int32(0)}

    class Notifications(dbus.service.Object):
        @dbus.service.method(NOTIFY, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
            ident = int(replaces) or state["next_id"]
            state["next_id"] += 1
            state["notices"].append({"app": str(app), "summary": str(summary), "body": str(body),
                                     "replaces_id": int(replaces), "id": ident})
            return ident

        @dbus.service.method(NOTIFY, out_signature="as")
        def GetCapabilities(self):
            return ["body"]

        @dbus.service.method(NOTIFY, out_signature="ssss")
        def GetServerInformation(self):
            return ("qv-test", "quorvantis", "1", "1.2")

    popup = {"menu": None}
    if shown:
        window = Gtk.Window(title="tray-host")
        window.set_decorated(False)
        window.move(1110, 0)
        box = Gtk.Box(spacing=6)
        image = Gtk.Image()
        label = Gtk.Label(label="tray")
        box.pack_start(image, False, False, 4)
        box.pack_start(label, False, False, 4)
        window.add(box)
        window.show_all()

    # An item whose process has gone is no longer registered.
    def owner_changed(name, old, new):
        if state["item"] and state["item"][0] == name and not new:
            state["item"] = None

    bus.add_signal_receiver(owner_changed, signal_name="NameOwnerChanged",
                            dbus_interface="org.freedesktop.DBus", bus_name="org.freedesktop.DBus")

    def refresh_icon():
        if shown and state["item"]:
            try:
                props = item_props(bus, state["item"])
                name = str(props.Get(ITEM, "IconName"))
                folder = str(props.Get(ITEM, "IconThemePath"))
                path = os.path.join(folder, name + ".svg")
                if os.path.exists(path):
                    image.set_from_file(path)
                label.set_text(str(props.Get(ITEM, "Title")))
            except dbus.DBusException:
                pass
        return True

    GLib.timeout_add(200, refresh_icon)

    class Test(dbus.service.Object):
        @dbus.service.method(TEST, out_signature="s")
        def Item(self):
            return "%s %s" % state["item"] if state["item"] else ""

        @dbus.service.method(TEST, out_signature="s")
        def Icon(self):
            return str(item_props(bus, state["item"]).Get(ITEM, "IconName"))

        @dbus.service.method(TEST, out_signature="s")
        def Menu(self):
            _, items = layout_items(bus, state["item"])
            return "\n".join("%d\t%s\t%s" % (i, l, "enabled" if e else "disabled") for i, l, e in items)

        @dbus.service.method(TEST, in_signature="s", out_signature="i")
        def Click(self, wanted):
            menu, items = layout_items(bus, state["item"])
            for ident, text, enabled in items:
                if text == wanted and enabled:
                    menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                    return ident
            return -1

        @dbus.service.method(TEST, in_signature="s")
        def Popup(self, what):
            if not shown:
                raise dbus.DBusException("no display to open the menu on")
            if popup["menu"] is not None:
                popup["menu"].destroy()
                popup["menu"] = None
            if what == "close":
                return
            refresh_icon()
            _, items = layout_items(bus, state["item"])
            menu = Gtk.Menu()
            for _, text, enabled in items:
                entry = Gtk.MenuItem(label=text)
                entry.set_sensitive(enabled)
                menu.append(entry)
            menu.show_all()
            menu.popup_at_widget(image, 8, 2, None)  # Gdk.Gravity.SOUTH_WEST, NORTH_WEST
            popup["menu"] = menu

        @dbus.service.method(TEST, out_signature="s")
        def Notices(self):
            return "\n".join(json.dumps(n, ensure_ascii=False) for n in state["notices"])

    names = [dbus.service.BusName(n, bus, do_not_queue=True) for n in (WATCHER, NOTIFY, TEST)]
    objects = [Watcher(bus, "/StatusNotifierWatcher"), Notifications(bus, "/org/freedesktop/Notifications"),
               Test(bus, "/")]
    print("ready", flush=True)
    if shown:
        Gtk.main()
    else:
        GLib.MainLoop().run()
    del names, objects


def ask(method, arg):
    bus = dbus.SessionBus()
    test = dbus.Interface(bus.get_object(TEST, "/"), TEST)
    fn = getattr(test, method.capitalize())
    result = fn(arg) if arg is not None else fn()
    if result is not None:
        print(result)


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        serve()
    elif len(sys.argv) >= 2:
        try:
            ask(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
        except dbus.DBusException as e:
            print(e.get_dbus_message(), file=sys.stderr)
            sys.exit(1)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
