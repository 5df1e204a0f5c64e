/*
 * Measures the bytes held on the heap and their peak in one of two ways, chosen at build time.
 * With QUELLIS_SANITIZED the reading comes from the sanitizer runtime and the peak functions are
 * fixed stubs. Otherwise the global new and delete operators are replaced: every new ends in
 * allocate(), which stores the size in front of the block and adds it to live_bytes, and every
 * delete ends in release(), which reads that size back and subtracts it. Both counters are shared
 * atomics, updated by whichever thread allocates or frees.
 */
#include "support/live_bytes.hpp"
#include "support/sanitizer_slack.hpp"

#ifdef QUELLIS_SANITIZED

#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// g++ does not install the sanitizer interface headers; the runtime exports the function all the same.
#include <cstddef>
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quellis::testing {

std::size_t live_heap_bytes() {
    return __sanitizer_get_current_allocated_bytes();
}

// False tells a test that the 0 from heap_peak_bytes() is no measurement, so a check on the peak
// has to be left out.
bool heap_peak_counted() {
    return false;
}
std::size_t heap_peak_bytes() {
    return 0;
}
void reset_heap_peak() {}

} // namespace quellis::testing

#else

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Constant-initialised, so both counters are ready before the constructors of static objects,
// which may already call operator new.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// A failed exchange reloads `peak`, so the loop ends as soon as this thread has stored its value
// or another has stored one at least as high. Relaxed order is enough because no other data is
// published through the counter.
void note_peak(std::size_t held) {
    std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (held > peak && !peak_bytes.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
}

// Every block carries the size asked for just in front of the pointer handed out, so every form of delete (sized
// or not) gives back exactly what its new counted. The header keeps the pointer at the alignment asked for.
constexpr std::size_t DEFAULT_ALIGNMENT = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

std::size_t header_for(std::size_t alignment) {
    return alignment > DEFAULT_ALIGNMENT ? alignment : DEFAULT_ALIGNMENT;
}

void *allocate(std::size_t size, std::size_t alignment) noexcept {
    const std::size_t header = header_for(alignment);
    // Twice the header covers both the header and the rounding up below, so neither sum can wrap
    // round to a small block.
    if (size > std::numeric_limits<std::size_t>::max() - 2 * header)
        return nullptr;
    void *block = nullptr;
    if (alignment <= DEFAULT_ALIGNMENT)
        block = std::malloc(size + header);
    else
        block = std::aligned_alloc(alignment, (size + header + alignment - 1) / alignment * alignment);
    if (block == nullptr)
        return nullptr;
    unsigned char *user = static_cast<unsigned char *>(block) + header;
    std::memcpy(user - sizeof size, &size, sizeof size);
    // fetch_add returns the total before this block, so the size is added once more: with 100
    // held, a request for 50 notes 150.
    note_peak(live_bytes.fetch_add(size, std::memory_order_relaxed) + size);
    return user;
}

// Follows the contract of operator new: the handler runs after each failure and the request is
// tried again. A handler has to free memory, install another handler, throw or end the program, or
// the loop goes on. A size of 0 still gets a pointer of its own, since the header is allocated
// anyway.
void *allocate_or_throw(std::size_t size, std::size_t alignment) {
    for (;;) {
        if (void *p = allocate(size, alignment))
            return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void *allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
    try {
        return allocate_or_throw(size, alignment);
    } catch (...) {
        // Catches everything, not just bad_alloc, because a new handler may throw and an exception
        // leaving a noexcept function ends the program.
        return nullptr;
    }
}

// The alignment must be the one the block was allocated with: it gives the header's length, and
// with it the start of the block that free() needs.
void release(void *p, std::size_t alignment) noexcept {
    if (p == nullptr)
        return;
    unsigned char *user = static_cast<unsigned char *>(p);
    std::size_t size = 0;
    std::memcpy(&size, user - sizeof size, sizeof size);
    live_bytes.fetch_sub(size, std::memory_order_relaxed);
    std::free(user - header_for(alignment));
}

std::size_t value(std::align_val_t alignment) {
    return static_cast<std::size_t>(alignment);
}

} // namespace

namespace quellis::testing {

std::size_t live_heap_bytes() {
    return live_bytes.load(std::memory_order_relaxed);
}

bool heap_peak_counted() {
    return true;
}
std::size_t heap_peak_bytes() {
    return peak_bytes.load(std::memory_order_relaxed);
}
// Starts from what is held now and not from 0: with 200 bytes live and an old peak of 500, the
// peak becomes 200.
void reset_heap_peak() {
    peak_bytes.store(live_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

} // namespace quellis::testing

void *operator new(std::size_t size) {
    return allocate_or_throw(size, DEFAULT_ALIGNMENT);
}
void *operator new[](std::size_t size) {
    return allocate_or_throw(size, DEFAULT_ALIGNMENT);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return allocate_or_null(size, DEFAULT_ALIGNMENT);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return allocate_or_null(size, DEFAULT_ALIGNMENT);
}
void *operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, value(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, value(alignment));
}
void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    return allocate_or_null(size, value(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    return allocate_or_null(size, value(alignment));
}

void operator delete(void *p) noexcept {
    release(p, DEFAULT_ALIGNMENT);
}
void operator delete[](void *p) noexcept {
    release(p, DEFAULT_ALIGNMENT);
}
// The size passed in is ignored; the one stored in the header counts.
void operator delete(void *p, std::size_t) noexcept {
    release(p, DEFAULT_ALIGNMENT);
}
void operator delete[](void *p, std::size_t) noexcept {
    release(p, DEFAULT_ALIGNMENT);
}
// The language calls the nothrow forms of delete when a constructor throws inside a nothrow new
// expression, so they have to undo the count as well.
void operator delete(void *p, const std::nothrow_t &) noexcept {
    release(p, DEFAULT_ALIGNMENT);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    release(p, DEFAULT_ALIGNMENT);
}
void operator delete(void *p, std::align_val_t alignment) noexcept {
    release(p, value(alignment));
}
void operator delete[](void *p, std::align_val_t alignment) noexcept {
    release(p, value(alignment));
}
void operator delete(void *p, std::size_t, std::align_val_t alignment) noexcept {
    release(p, value(alignment));
}
void operator delete[](void *p, std::size_t, std::align_val_t alignment) noexcept {
    release(p, value(alignment));
}
void operator delete(void *p, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    release(p, value(alignment));
}
void operator delete[](void *p, std::align_val_t alignment, const std::nothrow_t &) noexcept {
    release(p, value(alignment));
}

#endif
