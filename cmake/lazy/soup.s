# soup, opened on first use by the desktop face only.
.include "stubs.inc"
LAZY_LIBRARY soup, "libsoup-3.0.so.0"
LAZY_FUNCTION soup, soup_message_headers_append
LAZY_FUNCTION soup, soup_message_headers_new
