# gtk, opened on first use by the desktop face only.
.include "stubs.inc"
LAZY_LIBRARY gtk, "libgtk-3.so.0"
# From gdk, which gtk loads with it: found through gtk's handle.
LAZY_FUNCTION gtk, gdk_frame_clock_request_phase
LAZY_FUNCTION gtk, gtk_container_add
LAZY_FUNCTION gtk, gtk_container_get_type
LAZY_FUNCTION gtk, gtk_init_check
LAZY_FUNCTION gtk, gtk_main
LAZY_FUNCTION gtk, gtk_main_quit
LAZY_FUNCTION gtk, gtk_settings_get_default
LAZY_FUNCTION gtk, gtk_widget_destroy
LAZY_FUNCTION gtk, gtk_widget_get_frame_clock
LAZY_FUNCTION gtk, gtk_widget_get_type
LAZY_FUNCTION gtk, gtk_widget_get_visible
LAZY_FUNCTION gtk, gtk_widget_hide
LAZY_FUNCTION gtk, gtk_widget_set_size_request
LAZY_FUNCTION gtk, gtk_widget_show
LAZY_FUNCTION gtk, gtk_window_deiconify
LAZY_FUNCTION gtk, gtk_window_fullscreen
LAZY_FUNCTION gtk, gtk_window_get_decorated
LAZY_FUNCTION gtk, gtk_window_get_position
LAZY_FUNCTION gtk, gtk_window_get_size
LAZY_FUNCTION gtk, gtk_window_get_title
LAZY_FUNCTION gtk, gtk_window_get_type
LAZY_FUNCTION gtk, gtk_window_is_active
LAZY_FUNCTION gtk, gtk_window_is_maximized
LAZY_FUNCTION gtk, gtk_window_maximize
LAZY_FUNCTION gtk, gtk_window_move
LAZY_FUNCTION gtk, gtk_window_new
LAZY_FUNCTION gtk, gtk_window_present
LAZY_FUNCTION gtk, gtk_window_set_decorated
LAZY_FUNCTION gtk, gtk_window_set_default_size
LAZY_FUNCTION gtk, gtk_window_set_title
LAZY_FUNCTION gtk, gtk_window_unfullscreen
LAZY_FUNCTION gtk, gtk_window_unmaximize
