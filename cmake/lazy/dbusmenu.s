# dbusmenu (the tray's menu on the session bus), opened on first use by the desktop face only.
.include "stubs.inc"
LAZY_LIBRARY dbusmenu, "libdbusmenu-glib.so.4"
LAZY_FUNCTION dbusmenu, dbusmenu_menuitem_child_append
LAZY_FUNCTION dbusmenu, dbusmenu_menuitem_new
LAZY_FUNCTION dbusmenu, dbusmenu_menuitem_property_set
LAZY_FUNCTION dbusmenu, dbusmenu_menuitem_property_set_bool
LAZY_FUNCTION dbusmenu, dbusmenu_server_new
LAZY_FUNCTION dbusmenu, dbusmenu_server_set_root
