/*
 * Heap allocation whose failures all end in one replaceable handler.
 */
#include "support/alloc.h"

#include <cstdio>

namespace {

void default_out_of_memory() {
    std::fputs("Out of memory\n", stdout);
    std::fflush(stdout);
    std::exit(1);
}

OutOfMemoryHandler oom_handler = default_out_of_memory;

}  // namespace

void set_out_of_memory_handler(OutOfMemoryHandler handler) {
    // Null brings the default handler back, so there is one to call at any time.
    oom_handler = handler ? handler : default_out_of_memory;
}

void report_out_of_memory() {
    oom_handler();
    // A handler that returns breaks the contract; stop anyway.
    std::abort();
}

void* alloc_or_die(size_t size) {
    // malloc(0) may return null, which would pass for exhausted memory.
    void* block = std::malloc(size ? size : 1);
    if (!block) report_out_of_memory();
    return block;
}
