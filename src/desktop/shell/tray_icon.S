/* The tray image (tray.hpp), carried as read-only data: icon.svg drawn at 44 × 44 pixels,
   rsvg-convert -w 44 -h 44 icon.svg -o tray_icon.png. */
    .section .rodata
    .global qb_tray_icon_start
    .global qb_tray_icon_end
qb_tray_icon_start:
    .incbin QB_TRAY_ICON
qb_tray_icon_end:
    .section .note.GNU-stack,"",@progbits
