# gtk, opened on first use by the desktop face only.
.include "stubs.inc"
LAZY_LIBRARY gtk, "libgtk-3.so.0"
LAZY_FUNCTION gtk, gtk_container_add
LAZY_FUNCTION gtk, gtk_container_get_type
LAZY_FUNCTION gtk, gtk_init_check
LAZY_FUNCTION gtk, gtk_main
LAZY_FUNCTION gtk, gtk_main_quit
LAZY_FUNCTION gtk, gtk_menu_get_type
LAZY_FUNCTION gtk, gtk_menu_item_new_with_label
LAZY_FUNCTION gtk, gtk_menu_new
LAZY_FUNCTION gtk, gtk_menu_shell_append
LAZY_FUNCTION gtk, gtk_menu_shell_get_type
LAZY_FUNCTION gtk, gtk_separator_menu_item_new
LAZY_FUNCTION gtk, gtk_settings_get_default
LAZY_FUNCTION gtk, gtk_widget_destroy
LAZY_FUNCTION gtk, gtk_widget_get_type
LAZY_FUNCTION gtk, gtk_widget_hide
LAZY_FUNCTION gtk, gtk_widget_set_sensitive
LAZY_FUNCTION gtk, gtk_widget_set_size_request
LAZY_FUNCTION gtk, gtk_widget_show
LAZY_FUNCTION gtk, gtk_window_deiconify
LAZY_FUNCTION gtk, gtk_window_get_type
LAZY_FUNCTION gtk, gtk_window_is_active
LAZY_FUNCTION gtk, gtk_window_new
LAZY_FUNCTION gtk, gtk_window_present
LAZY_FUNCTION gtk, gtk_window_set_default_size
LAZY_FUNCTION gtk, gtk_window_set_title
