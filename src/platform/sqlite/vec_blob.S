/* The sqlite-vec shared object, checked by sha256 at set-up, carried as read-only data. */
    .section .rodata
    .global qb_vec0_so_start
    .global qb_vec0_so_end
    .balign 64
qb_vec0_so_start:
    .incbin QB_VEC0_SO
qb_vec0_so_end:
    .section .note.GNU-stack,"",@progbits
