# appindicator, opened on first use by the desktop face only.
.include "stubs.inc"
LAZY_LIBRARY appindicator, "libayatana-appindicator3.so.1"
LAZY_FUNCTION appindicator, app_indicator_new
LAZY_FUNCTION appindicator, app_indicator_set_menu
LAZY_FUNCTION appindicator, app_indicator_set_status
LAZY_FUNCTION appindicator, app_indicator_set_title
