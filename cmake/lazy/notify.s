# notify, opened on first use by the desktop face only.
.include "stubs.inc"
LAZY_LIBRARY notify, "libnotify.so.4"
LAZY_FUNCTION notify, notify_init
LAZY_FUNCTION notify, notify_is_initted
LAZY_FUNCTION notify, notify_notification_new
LAZY_FUNCTION notify, notify_notification_show
