# jsc, opened on first use by the desktop face only.
.include "stubs.inc"
LAZY_LIBRARY jsc, "libjavascriptcoregtk-4.1.so.0"
LAZY_FUNCTION jsc, jsc_value_get_context
LAZY_FUNCTION jsc, jsc_value_new_from_json
LAZY_FUNCTION jsc, jsc_value_to_json
