# gio, opened on first use by the desktop face only.
.include "stubs.inc"
LAZY_LIBRARY gio, "libgio-2.0.so.0"
LAZY_FUNCTION gio, g_bus_get_sync
LAZY_FUNCTION gio, g_bus_own_name_on_connection
LAZY_FUNCTION gio, g_bus_watch_name_on_connection
LAZY_FUNCTION gio, g_dbus_connection_call
LAZY_FUNCTION gio, g_dbus_connection_register_object
LAZY_FUNCTION gio, g_dbus_method_invocation_return_value
LAZY_FUNCTION gio, g_dbus_node_info_new_for_xml
LAZY_FUNCTION gio, g_io_error_quark
LAZY_FUNCTION gio, g_memory_input_stream_new_from_bytes
