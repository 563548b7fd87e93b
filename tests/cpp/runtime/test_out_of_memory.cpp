// Memory failures that say what ran out: a step's label words a failure
// thrown on the calling thread or on a pool worker, with the size of the
// block where a Buffer's allocation knows it; the innermost step and the
// forest's own message win; the mapping budget maps copies while the
// process stays a margin below the limit and refuses past it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "quorin/runtime/mapping_budget.hpp"
#include "quorin/runtime/memory.hpp"
#include "quorin/runtime/out_of_memory.hpp"
#include "quorin/runtime/parallel.hpp"

namespace quorin {
namespace {

// The message of the OutOfMemory that `body` ends in.
template <class Body>
std::string message_of(Body&& body) {
    try {
        body();
    } catch (const OutOfMemory& e) {
        return e.what();
    }
    ADD_FAILURE() << "no OutOfMemory";
    return {};
}

TEST(OutOfMemory, StepsWordFailuresFromAnyThread) {
    const Making faces{"the face lists", 40697730};
    struct Case {
        const char* name;
        void (*fail)();
        std::string expected;
    };
    const Case cases[] = {
        {"plain bad_alloc here", [] { throw std::bad_alloc(); },
         "Out of memory making the face lists of 40697730 cells"},
        {"block size known", [] { throw AllocationFailed(1'234'567'890); },
         "Out of memory allocating 1.23 GB for the face lists of 40697730 cells"},
        {"on a pool worker",
         [] {
             parallel::for_chunks(1000, 10, [](std::size_t b, std::size_t) {
                 if (b == 500) throw AllocationFailed(163'000'000);
             });
         },
         "Out of memory allocating 163 MB for the face lists of 40697730 cells"},
        {"a Buffer larger than memory",
         [] { Buffer<std::uint8_t> huge(std::numeric_limits<std::size_t>::max() / 2); },
         "Out of memory allocating " + byte_size(std::numeric_limits<std::size_t>::max() / 2) +
             " for the face lists of 40697730 cells"},
        {"an inner step", [] { making({"the flood fill", 7}, [] { throw std::bad_alloc(); }); },
         "Out of memory making the flood fill of 7 cells"},
        {"the forest's message", [] { throw OutOfMemory("Out of memory refining to level 8: 9 cells were being made"); },
         "Out of memory refining to level 8: 9 cells were being made"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { making(faces, c.fail); }), c.expected) << c.name;
    }
    // A step passes its body's value through, and nothing else happens.
    EXPECT_EQ(making(faces, [] { return 42; }), 42);
}

TEST(OutOfMemory, SizesAndUnlabelledFailures) {
    EXPECT_EQ(byte_size(512), "512 bytes");
    EXPECT_EQ(byte_size(64'000), "64 kB");
    EXPECT_EQ(byte_size(60'800'000), "60.8 MB");
    EXPECT_EQ(byte_size(1'200'000'000), "1.2 GB");
    EXPECT_EQ(out_of_memory_message(std::bad_alloc()), "Out of memory");
    EXPECT_EQ(out_of_memory_message(AllocationFailed(2'000'000)), "Out of memory allocating 2 MB");
    EXPECT_EQ(message_of([] { making({"the immersed-face data", 12, "faces"}, [] { throw std::bad_alloc(); }); }),
              "Out of memory making the immersed-face data of 12 faces");
}

TEST(MappingBudget, MapsBelowTheMarginAndCopiesPastIt) {
    // A limit of 64k mappings with 10k held by the rest of the process:
    // copies may take up to the limit less the margin, counting again as
    // they go, and may again once copies are released.
    constexpr std::size_t LIMIT = 64'000;
    constexpr std::size_t OTHERS = 10'000;
    const std::size_t ceiling = LIMIT - mapping_margin(LIMIT) - OTHERS;
    MappingBudget budget;
    budget.assume(LIMIT, OTHERS);
    std::size_t held = 0;
    while (budget.allows(held, 6)) held += 6;
    EXPECT_LE(held, ceiling);
    EXPECT_GT(held + 6, ceiling);
    for (std::size_t i = 0; i < 3 * MappingBudget::REFUSALS_PER_COUNT; ++i) EXPECT_FALSE(budget.allows(held, 6));
    EXPECT_TRUE(budget.allows(held - 60, 6));  // ten results released
    // The rest of the process grew past the ceiling: refused at the next count.
    budget.assume(LIMIT, LIMIT);
    EXPECT_FALSE(budget.allows(0, 1));
}

}  // namespace
}  // namespace quorin
