// Memory failures that say what ran out. Each step of a build names what it
// makes and for how many cells or faces; a std::bad_alloc thrown inside the
// step, on the calling thread or on a pool worker (the pool passes it to the
// caller), becomes an OutOfMemory whose message names that, the size of the
// failed block where it is known, and the system's limit on mappings when
// that is what ran out. Nothing runs unless an allocation fails: a step
// costs one try block, and nothing is threaded through its loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "quorin/error.hpp"

namespace quorin {

// What a step makes, read as "making {what} of {count} {unit}".
struct Making {
    const char* what;  // "the face lists"
    std::uint64_t count;
    const char* unit = "cells";
};

// "1.23 GB", "163 MB", "64 kB", "512 bytes" (powers of 10, as the README's sizes).
std::string byte_size(std::size_t bytes);

// The message of a memory failure while `making` (null: not known) was
// being made, `bytes` the failed block where known:
//   Out of memory making the face lists of 40697730 cells
//   Out of memory allocating 1.2 GB for the face lists of 40697730 cells
//   Out of memory mappings making the face lists of 40697730 cells: the
//     process holds N of the system's limit of M (vm.max_map_count); ...
// The last one when the process holds (nearly) all the mappings it may.
std::string out_of_memory_message(const Making* making, std::optional<std::size_t> bytes);

// The message for a std::bad_alloc caught outside every step: an
// OutOfMemory's own, else worded as above without a step.
std::string out_of_memory_message(const std::bad_alloc& e);

// Called inside a handler of std::bad_alloc: throws OutOfMemory worded for
// `making` and the exception being handled.
[[noreturn]] void throw_out_of_memory(const Making& making);

// Runs `body` as the step that makes `making`. An OutOfMemory from inside
// (an inner step's, or the forest's) passes unchanged: the innermost step
// names what ran out.
template <class Body>
decltype(auto) making(const Making& making, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const OutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw_out_of_memory(making);
    }
}

}  // namespace quorin
