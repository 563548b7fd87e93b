/*
 * Decides whether copy-on-write copies may take more mappings, reading the process's count only
 * once the allowance from the last count is spent; mapping_failed and assume clear counted_ so the
 * next call counts afresh.
 */
#include "quorin/runtime/mapping_budget.hpp"

#include <algorithm>

#include "quorin/runtime/map_count.hpp"

namespace quorin {

// With the default limit 65530 the margin is 65530 / 16 = 4095; below a limit of 16384 it stays at
// 1024.
std::size_t mapping_margin(std::size_t limit) noexcept { return std::max<std::size_t>(1024, limit / 16); }

std::size_t MappingBudget::limit_in_use() const noexcept {
    return assumed_limit_ != 0 ? assumed_limit_ : mapping_limit();
}

std::size_t MappingBudget::room(std::size_t held) noexcept {
    const std::size_t limit = limit_in_use();
    const std::size_t process = assumed_limit_ != 0 ? assumed_process_ + held : process_mappings();
    counted_ = true;
    // No listing to read: leave it to the mappings to fail when they must.
    if (process == 0) return limit;
    const std::size_t ceiling = limit - std::min(limit, mapping_margin(limit));
    return ceiling > process ? ceiling - process : 0;
}

bool MappingBudget::allows(std::size_t held, std::size_t need) noexcept {
    if (counted_ && held + need <= allowance_) return true;
    if (refusing_ && held >= held_at_refusal_ && ++refusals_ % REFUSALS_PER_COUNT != 0) return false;
    const std::size_t left = room(held);
    if (need <= left) {
        // Example: 500 left with margin 4095 gives min(250, 1023) = 250, so the allowance becomes
        // held plus the larger of need and 250.
        const std::size_t step = std::min((left + 1) / 2, mapping_margin(limit_in_use()) / 4);
        allowance_ = held + std::max(need, step);
        refusing_ = false;
        return true;
    }
    refusing_ = true;
    held_at_refusal_ = held;
    return false;
}

void MappingBudget::mapping_failed() noexcept { counted_ = false; }

void MappingBudget::assume(std::size_t limit, std::size_t process) noexcept {
    assumed_limit_ = limit;
    assumed_process_ = process;
    counted_ = false;
    refusing_ = false;
}

}  // namespace quorin
