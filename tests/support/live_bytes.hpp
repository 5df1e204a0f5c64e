#pragma once
// The bytes the process holds on the heap right now, exactly: the sum of the sizes asked for and not yet given
// back. A leak test compares two readings taken at moments where the program holds the same things; unlike the
// allocator's own statistics the figure does not move with where blocks happen to land.
//
// In a plain build every test executable counts through its own global operator new/delete (live_bytes.cpp).
// Under a sanitizer that brings its own allocator (ASan), replacing operator new would clash with it; there the
// sanitizer's figure of allocated bytes is used, which also counts malloc, and no peak is kept.
#include <cstddef>

namespace quellis::testing {

std::size_t live_heap_bytes();

// The most bytes held at once since the last reset_heap_peak() (which sets it to what is held then). Only a plain
// build counts it (the sanitizer's allocator keeps no peak of its own); heap_peak_counted() tells.
bool heap_peak_counted();
std::size_t heap_peak_bytes();
void reset_heap_peak();

} // namespace quellis::testing
