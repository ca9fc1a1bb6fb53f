# OpenBLAS (the embedder's matrix products), serial build, opened on first use: its tables for
# every processor kind, and its library constructor, would cost every start.
.include "stubs.inc"
LAZY_LIBRARY openblas, "/usr/lib/x86_64-linux-gnu/openblas-serial/libopenblas.so.0"
LAZY_FUNCTION openblas, cblas_sgemm
LAZY_FUNCTION openblas, gotoblas_init
LAZY_FUNCTION openblas, openblas_get_parallel
LAZY_FUNCTION openblas, openblas_set_num_threads
