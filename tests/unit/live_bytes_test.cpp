// The exact heap figure the leak tests compare: every form of new counts the bytes asked for, every form of delete
// gives them back, whatever the alignment.
#include "support/live_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>

namespace {
namespace live_bytes_test {

using quellis::testing::live_heap_bytes;

// Calls the operator functions directly, because a compiler may leave out the allocation of a
// new-expression. The alignment of 256 is far above the size of a pointer, so a count that
// included padding or a header would differ from 1000.
TEST(LiveHeapBytes, EveryFormOfNewAndDeleteCountsTheBytesAskedFor) {
    constexpr std::size_t SIZE = 1000;
    constexpr auto ALIGN = std::align_val_t{256};
    struct Form {
        const char *name;
        std::function<void *()> allocate;
        std::function<void(void *)> release;
    } forms[] = {
        {"new/delete", [] { return ::operator new(SIZE); }, [](void *p) { ::operator delete(p); }},
        {"new/sized delete", [] { return ::operator new(SIZE); }, [](void *p) { ::operator delete(p, SIZE); }},
        {"new[]/delete[]", [] { return ::operator new[](SIZE); }, [](void *p) { ::operator delete[](p); }},
        {"nothrow new", [] { return ::operator new(SIZE, std::nothrow); }, [](void *p) { ::operator delete(p); }},
        {"aligned new", [] { return ::operator new(SIZE, ALIGN); }, [](void *p) { ::operator delete(p, ALIGN); }},
        {"aligned new/sized delete", [] { return ::operator new(SIZE, ALIGN); },
         [](void *p) { ::operator delete(p, SIZE, ALIGN); }},
        {"aligned new[]", [] { return ::operator new[](SIZE, ALIGN); }, [](void *p) { ::operator delete[](p, ALIGN); }},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        // The three figures are taken with nothing but the allocation and the release between
        // them. The checks wait until after the last figure, since a test macro may allocate
        // memory of its own.
        const std::size_t before = live_heap_bytes();
        void *p = form.allocate();
        const std::size_t held = live_heap_bytes();
        form.release(p);
        const std::size_t after = live_heap_bytes();
        EXPECT_EQ(held - before, SIZE);
        EXPECT_EQ(after, before);
    }
    void *p = ::operator new(SIZE, ALIGN);
    // Counting must not cost the alignment: the address handed out still has to be a multiple of
    // 256.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % static_cast<std::size_t>(ALIGN), 0u);
    ::operator delete(p, ALIGN);
}

TEST(LiveHeapBytes, ThePeakIsTheMostHeldAtOnceSinceTheReset) {
    if (!quellis::testing::heap_peak_counted())
        GTEST_SKIP() << "the sanitizer's allocator keeps no peak";
    using quellis::testing::heap_peak_bytes;
    // Held across the reset, so the peak has to restart from the bytes in use and not from zero.
    void *kept = ::operator new(100);
    quellis::testing::reset_heap_peak();
    const std::size_t base = live_heap_bytes();
    EXPECT_EQ(heap_peak_bytes(), base);
    void *a = ::operator new(5000);
    void *b = ::operator new(3000);
    ::operator delete(a);
    void *c = ::operator new(1000);
    // The holdings above base run 5000, 8000, 3000 and then 4000 with the last block. The peak is
    // therefore 8000, not the 9000 that were asked for in total.
    EXPECT_EQ(heap_peak_bytes(), base + 8000);
    ::operator delete(b);
    ::operator delete(c);
    ::operator delete(kept);
    // Releasing memory does not lower the peak.
    EXPECT_EQ(heap_peak_bytes(), base + 8000);
}

} // namespace live_bytes_test
} // namespace
