// How many mappings copy-on-write copies may take. Each copy of a shared
// buffer is a mapping per memory file it spans, and a process that keeps
// many results would otherwise run into the system's limit on mappings
// (vm.max_map_count), past which no memory can be mapped at all: not for a
// copy, not for malloc. Copies are mapped while the process stays a margin
// below the limit; past it they are ordinary copies, which cost memory but
// (being malloc blocks, which the kernel merges with their neighbours)
// hardly any mappings, so that kept results go on working while memory
// lasts.
#pragma once

#include <cstddef>

namespace quorin {

// Mappings kept free for everything but copies: threads, malloc, the
// interpreter, the caller's own arrays.
std::size_t mapping_margin(std::size_t limit) noexcept;

// Not thread-safe: its owner serialises the calls.
class MappingBudget {
public:
    // True when copies holding `held` mappings may take `need` more. The
    // process's mappings are counted only when the last count's allowance is
    // used up: half the room left at that count, and no more than a quarter
    // of the margin, so that the rest of the process may take the other
    // three quarters between two counts. After a refusal they are counted
    // again only once copies were released, or every REFUSALS_PER_COUNT
    // refusals.
    bool allows(std::size_t held, std::size_t need) noexcept;

    // A mapping failed although allowed: count afresh next time.
    void mapping_failed() noexcept;

    // Test hook: the limit and the process's count to assume instead of the
    // system's (0: the system's).
    void assume(std::size_t limit, std::size_t process) noexcept;

    static constexpr std::size_t REFUSALS_PER_COUNT = 32;

private:
    std::size_t limit_in_use() const noexcept;
    // Counts the process's mappings: how many more the ceiling leaves.
    std::size_t room(std::size_t held) noexcept;

    std::size_t allowance_ = 0;  // copies may hold up to this many
    bool counted_ = false;
    bool refusing_ = false;
    std::size_t held_at_refusal_ = 0;
    std::size_t refusals_ = 0;
    std::size_t assumed_limit_ = 0;
    std::size_t assumed_process_ = 0;
};

}  // namespace quorin
