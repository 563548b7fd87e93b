#include "copy_block.hpp"

#include <cstdint>

#include "quorin/error.hpp"
#include "quorin/runtime/memory.hpp"
#include "quorin/runtime/parallel.hpp"

namespace quorin::python::conversion {

namespace {

// Slots start on cache lines, as a fresh allocation of each array would.
constexpr std::size_t SLOT_ALIGN = 64;

}  // namespace

struct CopyBlock::Storage {
    std::uint8_t* data;
    std::size_t bytes;
    explicit Storage(std::size_t n) : data(static_cast<std::uint8_t*>(allocate_block(n))), bytes(n) {}
    ~Storage() { release_block(data, bytes); }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
};

CopyBlock::CopyBlock(std::size_t bytes) : storage_(std::make_shared<Storage>(bytes)) {}

std::size_t CopyBlock::slot_bytes(std::size_t bytes) {
    // Never empty: an empty array still needs a pointer of its own.
    return (bytes / SLOT_ALIGN + 1) * SLOT_ALIGN;
}

detail::Buffer CopyBlock::copy(const void* data, std::size_t length, std::size_t element_size) {
    const std::size_t bytes = length * element_size;
    const std::size_t slot = slot_bytes(bytes);
    if (used_ + slot > storage_->bytes) internal_error("copy block overfilled");
    std::uint8_t* dst = storage_->data + used_;
    used_ += slot;
    if (bytes != 0) parallel::copy(static_cast<const std::uint8_t*>(data), bytes, dst);
    auto* share = new std::shared_ptr<Storage>(storage_);
    return detail::Buffer{dst, length, share, [](void* p) { delete static_cast<std::shared_ptr<Storage>*>(p); }};
}

}  // namespace quorin::python::conversion
