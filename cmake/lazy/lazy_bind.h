/* Libraries bound on first call (the stubs of cmake/lazy/<lib>.s): what the rest of the program
   may ask of them. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the library `soname` (as its stubs name it, a text that lives as long as the program)
   is in the process already: opened by a first call or loaded by another library. Lets a caller
   with a cheaper way of its own choose the library only once it costs no loading. */
int qb_lazy_opened(const char* soname);

#ifdef __cplusplus
}
#endif
