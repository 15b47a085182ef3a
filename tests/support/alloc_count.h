// Heap allocations of the whole process, counted, for the cases and the benchmark that show that
// something allocates nothing. One counter for both: tests/support/alloc_count.cpp.
#pragma once

namespace alloc_count {

// Every malloc, calloc, realloc and aligned allocation of the process so far.
long allocations();

// Whether the count sees them: under a sanitizer, whose allocator takes the hooks, only once it
// has accepted them.
bool counting();

} // namespace alloc_count
