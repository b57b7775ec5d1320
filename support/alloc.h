// Allocation that never fails to its caller, and owned NUL-terminated texts.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

// Called when memory runs out; must not return. The program installs its own
// reporter; the default one prints "Out of memory" and exits with code 1.
using OutOfMemoryHandler = void (*)();
void set_out_of_memory_handler(OutOfMemoryHandler handler);
[[noreturn]] void report_out_of_memory();

// New memory of `size` bytes (at least one); never returns null.
void* alloc_or_die(size_t size);

struct TextDeleter {
    void operator()(char* text) const { std::free(text); }
};
// A text allocated with alloc_or_die, released with free.
using OwnedText = std::unique_ptr<char, TextDeleter>;

// Creates an object with `new`, reporting a failed allocation instead of throwing.
template <typename T, typename... Args>
T* new_or_die(Args&&... args) {
    T* object = new (std::nothrow) T(std::forward<Args>(args)...);
    if (!object) report_out_of_memory();
    return object;
}
