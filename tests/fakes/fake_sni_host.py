#!/usr/bin/python3
"""A desktop panel's tray on the session bus, as far as the tests need one: it owns the
StatusNotifierWatcher name, takes in the items that register, and reads and drives them as a
panel does (their properties, their menu over dbusmenu).

  fake_sni_host.py watch                 owns org.kde.StatusNotifierWatcher, prints "ready",
                                         then "registered {service}" for each item; until killed
  fake_sni_host.py show SERVICE PNG      prints the item's properties and menu, one a line; the
                                         icon's pixels are compared with those of the PNG file
  fake_sni_host.py click SERVICE LABEL   sends the "clicked" event to the menu item so labelled
"""
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
WATCHER_XML = """<node>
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
</node>"""


def watch():
    items = []
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

    def on_call(conn, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item may name its object path alone: it is then found under its sender.
            full = sender + service if service.startswith("/") else service
            items.append(full)
            print("registered " + full, flush=True)
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (full,)))
        invocation.return_value(None)

    def on_property(conn, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def on_bus(conn, name):
        conn.register_object("/StatusNotifierWatcher", info, on_call, on_property, None)

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda conn, name: print("ready", flush=True), lambda conn, name: sys.exit(1))
    GLib.MainLoop().run()


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(service, path, interface, method, params, reply):
    return bus().call_sync(service, path, interface, method, params, GLib.VariantType(reply),
                           Gio.DBusCallFlags.NONE, 10000, None).unpack()


def menu_items(service, menu_path):
    _, (_, _, children) = call(service, menu_path, MENU, "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    return children  # (id, properties, children) each


def show(service, png):
    props = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                 GLib.Variant("(s)", (ITEM,)), "(a{sv})")[0]
    for name in ("Id", "Category", "Title", "Status", "IconName", "ItemIsMenu", "Menu"):
        print(f"{name} {props[name]!r}")
    title_icon, tip_images, tip_title, tip_text = props["ToolTip"]
    print(f"ToolTip {tip_title!r} {tip_text!r}, {len(tip_images)} images, icon {title_icon!r}")
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(png)
    rgba = pixbuf.get_pixels()
    stride, width, height = pixbuf.get_rowstride(), pixbuf.get_width(), pixbuf.get_height()
    argb = bytearray()
    for y in range(height):
        for x in range(width):
            r, g, b, a = rgba[y * stride + x * 4:y * stride + x * 4 + 4]
            argb += bytes((a, r, g, b))
    for w, h, pixels in props["IconPixmap"]:
        same = "the PNG's pixels" if (w, h, bytes(pixels)) == (width, height, bytes(argb)) else "other pixels"
        print(f"IconPixmap {w}x{h}, {same}")
    for _, item, _ in menu_items(service, props["Menu"]):
        if item.get("type") == "separator":
            print("menu separator")
        else:
            print(f"menu {item['label']!r}{'' if item.get('enabled', True) else ' disabled'}")


def click(service, label):
    menu_path = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", (ITEM, "Menu")), "(v)")[0]
    for item_id, item, _ in menu_items(service, menu_path):
        if item.get("label") == label:
            call(service, menu_path, MENU, "Event",
                 GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)), "()")
            return
    sys.exit(f"no menu item {label!r}")


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "watch":
        watch()
    elif command == "show" and len(sys.argv) == 4:
        show(sys.argv[2], sys.argv[3])
    elif command == "click" and len(sys.argv) == 4:
        click(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
