# GdkPixbuf (the tray image's decoder), opened on first use by the desktop face only.
.include "stubs.inc"
LAZY_LIBRARY gdkpixbuf, "libgdk_pixbuf-2.0.so.0"
LAZY_FUNCTION gdkpixbuf, gdk_pixbuf_get_bits_per_sample
LAZY_FUNCTION gdkpixbuf, gdk_pixbuf_get_has_alpha
LAZY_FUNCTION gdkpixbuf, gdk_pixbuf_get_height
LAZY_FUNCTION gdkpixbuf, gdk_pixbuf_get_n_channels
LAZY_FUNCTION gdkpixbuf, gdk_pixbuf_get_rowstride
LAZY_FUNCTION gdkpixbuf, gdk_pixbuf_get_width
LAZY_FUNCTION gdkpixbuf, gdk_pixbuf_loader_close
LAZY_FUNCTION gdkpixbuf, gdk_pixbuf_loader_get_pixbuf
LAZY_FUNCTION gdkpixbuf, gdk_pixbuf_loader_new_with_type
LAZY_FUNCTION gdkpixbuf, gdk_pixbuf_loader_write
LAZY_FUNCTION gdkpixbuf, gdk_pixbuf_read_pixels
