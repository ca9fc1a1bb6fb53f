#!/usr/bin/python3
"""The floor: a bare WebKitGTK 4.1 window, nothing but the view, showing one address."""
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2

window = Gtk.Window(title="floor")
window.set_default_size(1100, 760)
view = WebKit2.WebView()
window.add(view)
window.connect("destroy", Gtk.main_quit)
view.load_uri(sys.argv[1])
window.show_all()
Gtk.main()
