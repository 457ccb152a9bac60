// Handing freed memory back to the system after a large rebuild.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvex {

// A fit builds its tables beside the old ones and frees the old ones and its
// working space when it is done; glibc keeps much of that in its heap for
// later allocations, so the process would go on holding about twice the
// index. Trimming returns the free pages at the top and inside the heap.
inline void release_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace quorvex
