// The process's memory mappings against the system's limit on them
// (vm.max_map_count). Every mmap, every large malloc block and every
// thread's stack takes one; once the process holds the limit, no memory can
// be mapped at all, and even malloc fails for anything its heap cannot
// already hold.
#pragma once

#include <cstddef>

namespace quorin {

// Mappings the process holds now: the lines of /proc/self/maps. Reads the
// whole listing (some milliseconds at tens of thousands of mappings), so it
// is asked only when a choice depends on it, never per array. Allocates no
// memory; 0 where the listing cannot be read.
std::size_t process_mappings() noexcept;

// The system's limit on one process's mappings, read once; the kernel's
// default 65530 where it cannot be read.
std::size_t mapping_limit() noexcept;

}  // namespace quorin
