# gio, opened on first use by the desktop face only.
.include "stubs.inc"
LAZY_LIBRARY gio, "libgio-2.0.so.0"
LAZY_FUNCTION gio, g_io_error_quark
LAZY_FUNCTION gio, g_memory_input_stream_new_from_bytes
