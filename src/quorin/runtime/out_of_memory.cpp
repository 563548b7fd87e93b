/*
 * Builds the messages for allocation failures. When the process's mappings are within
 * MAPPING_SLACK of the system's limit, the message blames mappings and gives advice; otherwise it
 * names the failed size and what was being made. throw_out_of_memory must run inside a catch
 * handler: it rethrows the current exception to read an AllocationFailed size, then throws
 * OutOfMemory with the message.
 */
#include "quorin/runtime/out_of_memory.hpp"

#include <cstdio>

#include "quorin/runtime/map_count.hpp"

namespace quorin {

namespace {

// A failure counts as one of mappings when the process holds this few
// fewer than the limit, or more (the kernel lets a process reach limit + 1).
constexpr std::size_t MAPPING_SLACK = 64;

std::string subject(const Making& m) {
    return std::string(m.what) + " of " + std::to_string(m.count) + " " + m.unit;
}

// The mapping-limit sentence, when the process is at the limit.
std::optional<std::string> mapping_shortage() {
    const std::size_t held = process_mappings();
    const std::size_t limit = mapping_limit();
    // A count of 0 means the listing could not be read, so no mapping sentence; with limit 65530
    // the sentence appears from 65466 held mappings on.
    if (held == 0 || held + MAPPING_SLACK < limit) return std::nullopt;
    return "the process holds " + std::to_string(held) + " of the system's limit of " + std::to_string(limit) +
           " (vm.max_map_count); keep fewer results or copy the arrays you keep (numpy.array(result.x))";
}

}  // namespace

std::string byte_size(std::size_t bytes) {
    const auto b = static_cast<double>(bytes);
    char text[48];
    // Three significant digits: 1234567 bytes reads as "1.23 MB"; below 1000 the exact count is
    // printed.
    if (b >= 1e9) {
        std::snprintf(text, sizeof text, "%.3g GB", b / 1e9);
    } else if (b >= 1e6) {
        std::snprintf(text, sizeof text, "%.3g MB", b / 1e6);
    } else if (b >= 1e3) {
        std::snprintf(text, sizeof text, "%.3g kB", b / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%zu bytes", bytes);
    }
    return text;
}

std::string out_of_memory_message(const Making* making, std::optional<std::size_t> bytes) {
    if (auto shortage = mapping_shortage()) {
        return "Out of memory mappings" + (making != nullptr ? " making " + subject(*making) : std::string()) +
               ": " + *shortage;
    }
    std::string text = "Out of memory";
    if (bytes) text += " allocating " + byte_size(*bytes) + (making != nullptr ? " for" : "");
    if (making != nullptr) text += (bytes ? " " : " making ") + subject(*making);
    return text;
}

std::string out_of_memory_message(const std::bad_alloc& e) {
    // An OutOfMemory already carries its whole message, so it is returned unchanged.
    if (const auto* known = dynamic_cast<const OutOfMemory*>(&e)) return known->what();
    const auto* failed = dynamic_cast<const AllocationFailed*>(&e);
    return out_of_memory_message(nullptr, failed != nullptr ? std::optional(failed->bytes()) : std::nullopt);
}

void throw_out_of_memory(const Making& making) {
    std::optional<std::size_t> bytes;
    try {
        // Rethrows the exception being handled; with none active this calls std::terminate.
        throw;
    } catch (const AllocationFailed& e) {
        bytes = e.bytes();
    } catch (...) {
    }
    throw OutOfMemory(out_of_memory_message(&making, bytes));
}

}  // namespace quorin
