// One block of ordinary memory that holds the copies of all the arrays of one
// result. Copy-on-write mappings of a session's record take one mapping per
// memory file, and malloc gives each large copy a mapping of its own; near
// the system's limit on mappings (quorin/runtime/mapping_budget.hpp) a
// result's arrays are copied into one block instead, a single mapping
// however many arrays it holds. Each array's buffer holds a share of the
// block; the last one frees it.
#pragma once

#include <cstddef>
#include <memory>

#include "conversion.hpp"

namespace quorin::python::conversion {

class CopyBlock {
public:
    // Room for arrays of `bytes` bytes in all, each aligned as
    // CopyBlock::slot_bytes() counts it.
    explicit CopyBlock(std::size_t bytes);

    // The bytes a slot for an array of `bytes` bytes takes.
    static std::size_t slot_bytes(std::size_t bytes);

    // A copy of `length` elements of `element_size` bytes in the next slot,
    // filled on the worker pool, as a buffer holding a share of the block.
    detail::Buffer copy(const void* data, std::size_t length, std::size_t element_size);

private:
    struct Storage;
    std::shared_ptr<Storage> storage_;
    std::size_t used_ = 0;
};

}  // namespace quorin::python::conversion
