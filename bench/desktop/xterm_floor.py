#!/usr/bin/python3
"""The floor of xterm_output.py: a bare WebKitGTK 4.1 window showing the xterm page; prints the
milliseconds the page reports in its title, then quits."""
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2

window = Gtk.Window(title="floor")
window.set_default_size(1100, 760)
view = WebKit2.WebView()
view.get_settings().set_allow_file_access_from_file_urls(True)
window.add(view)


def titled(v, _):
    title = v.get_title() or ""
    if title.startswith("done "):
        print(title[5:])
        Gtk.main_quit()


view.connect("notify::title", titled)
GLib.timeout_add_seconds(100, lambda: sys.exit(1))
view.load_uri("file://" + sys.argv[1])
window.show_all()
Gtk.main()
