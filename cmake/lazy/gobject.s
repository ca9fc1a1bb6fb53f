# gobject, opened on first use by the desktop face only.
.include "stubs.inc"
LAZY_LIBRARY gobject, "libgobject-2.0.so.0"
LAZY_FUNCTION gobject, g_object_get_data
LAZY_FUNCTION gobject, g_object_new
LAZY_FUNCTION gobject, g_object_ref
LAZY_FUNCTION gobject, g_object_set
LAZY_FUNCTION gobject, g_object_set_data
LAZY_FUNCTION gobject, g_object_set_data_full
LAZY_FUNCTION gobject, g_object_unref
LAZY_FUNCTION gobject, g_signal_connect_data
LAZY_FUNCTION gobject, g_signal_handler_disconnect
LAZY_FUNCTION gobject, g_type_check_instance_cast
