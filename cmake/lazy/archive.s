# libarchive (unpacking browser drivers' zip files), opened on first use: it and the libraries
# it brings (compression, XML, ICU's shared copy, nettle) would cost every start.
.include "stubs.inc"
LAZY_LIBRARY archive, "libarchive.so.13"
LAZY_FUNCTION archive, archive_entry_filetype
LAZY_FUNCTION archive, archive_entry_hardlink
LAZY_FUNCTION archive, archive_entry_pathname
LAZY_FUNCTION archive, archive_entry_set_pathname
LAZY_FUNCTION archive, archive_error_string
LAZY_FUNCTION archive, archive_read_data_block
LAZY_FUNCTION archive, archive_read_free
LAZY_FUNCTION archive, archive_read_new
LAZY_FUNCTION archive, archive_read_next_header
LAZY_FUNCTION archive, archive_read_open_memory
LAZY_FUNCTION archive, archive_read_support_format_zip
LAZY_FUNCTION archive, archive_write_data_block
LAZY_FUNCTION archive, archive_write_disk_new
LAZY_FUNCTION archive, archive_write_disk_set_options
LAZY_FUNCTION archive, archive_write_finish_entry
LAZY_FUNCTION archive, archive_write_free
LAZY_FUNCTION archive, archive_write_header
