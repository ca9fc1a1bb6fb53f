# glib, opened on first use by the desktop face only.
.include "stubs.inc"
LAZY_LIBRARY glib, "libglib-2.0.so.0"
LAZY_FUNCTION glib, g_bytes_new
LAZY_FUNCTION glib, g_bytes_new_static
LAZY_FUNCTION glib, g_bytes_unref
LAZY_FUNCTION glib, g_clear_error
LAZY_FUNCTION glib, g_error_free
LAZY_FUNCTION glib, g_error_new_literal
LAZY_FUNCTION glib, g_free
LAZY_FUNCTION glib, g_idle_add_full
LAZY_FUNCTION glib, g_list_free
LAZY_FUNCTION glib, g_main_context_invoke
LAZY_FUNCTION glib, g_markup_escape_text
LAZY_FUNCTION glib, g_source_remove
LAZY_FUNCTION glib, g_strdup
LAZY_FUNCTION glib, g_timeout_add
LAZY_FUNCTION glib, g_unix_signal_add
LAZY_FUNCTION glib, g_variant_new
LAZY_FUNCTION glib, g_variant_new_array
LAZY_FUNCTION glib, g_variant_new_boolean
LAZY_FUNCTION glib, g_variant_new_fixed_array
LAZY_FUNCTION glib, g_variant_new_int32
LAZY_FUNCTION glib, g_variant_new_object_path
LAZY_FUNCTION glib, g_variant_new_string
LAZY_FUNCTION glib, g_variant_type_checked_
