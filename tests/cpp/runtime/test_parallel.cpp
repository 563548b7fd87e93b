/*
 * Checks the pool helpers in parallel. map and collect must give the same results in index order
 * on one thread and on eight. any_of must find a true index, or report none. The thread count must
 * follow fixed rules over two environment variables. with_threads runs its body with the given
 * thread count and returns the body's value, so each run can be compared with the serial result.
 */
#include <cstdlib>
#include <numeric>

#include <gtest/gtest.h>

#include "quorin/runtime/parallel.hpp"

namespace quorin {
namespace {

TEST(Parallel, MapKeepsIndexOrder) {
    // Each output slot must hold i * i for its own index, whichever thread computed it; the thread
    // counts 1 and 8 must agree.
    for (std::size_t threads : {1u, 8u}) {
        const auto out = parallel::with_threads(threads, [] {
            return parallel::map(100000, [](std::size_t i) { return i * i; }, 64);
        });
        ASSERT_EQ(out.size(), 100000u);
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i * i);
    }
    // Zero indices give an empty vector.
    EXPECT_TRUE(parallel::map(0, [](std::size_t i) { return i; }).empty());
}

TEST(Parallel, CollectConcatenatesInIndexOrder) {
    auto run = [](std::size_t threads) {
        return parallel::with_threads(threads, [] {
            // Index i pushes i % 4 copies of itself, so some indices add nothing and others
            // several: 0 adds none, 3 adds three 3s. Only joining the sinks in index order
            // reproduces the serial `want`.
            return parallel::collect<std::size_t>(50000, [](std::size_t i, std::vector<std::size_t>& sink) {
                for (std::size_t k = 0; k < i % 4; ++k) sink.push_back(i);
            }, 100);
        });
    };
    const auto one = run(1);
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < 50000; ++i)
        for (std::size_t k = 0; k < i % 4; ++k) want.push_back(i);
    EXPECT_EQ(one, want);
    // Eight threads must give exactly the serial order, not just the same elements.
    EXPECT_EQ(run(8), want);
}

TEST(Parallel, AnyOf) {
    // With no indices nothing can be true, so the answer is false.
    EXPECT_FALSE(parallel::any_of(0, [](std::size_t) { return true; }));
    EXPECT_FALSE(parallel::any_of(100000, [](std::size_t) { return false; }));
    // Only the very last index is true, so the search cannot stop before reaching it.
    EXPECT_TRUE(parallel::any_of(100000, [](std::size_t i) { return i == 99999; }));
}

TEST(Parallel, PoolSizeFromEnvironment) {
    // Only the rules are checked; the pool itself may already exist.
    const char* saved_a = std::getenv("RAYON_NUM_THREADS");
    const char* saved_b = std::getenv("RAYON_RS_NUM_CPUS");
    // The values are copied into strings because setenv may overwrite the storage that getenv
    // returned.
    const std::string a = saved_a ? saved_a : "", b = saved_b ? saved_b : "";
    ::setenv("RAYON_NUM_THREADS", "3", 1);
    ::setenv("RAYON_RS_NUM_CPUS", "5", 1);
    // A positive RAYON_NUM_THREADS wins over RAYON_RS_NUM_CPUS.
    EXPECT_EQ(parallel::configured_thread_count(), 3u);
    ::setenv("RAYON_NUM_THREADS", "0", 1);
    // A value of 0 falls back to the second variable: 5.
    EXPECT_EQ(parallel::configured_thread_count(), 5u);
    ::setenv("RAYON_NUM_THREADS", "x", 1);
    ::unsetenv("RAYON_RS_NUM_CPUS");
    // A value that is not a number, with the second variable unset, falls back to the CPUs
    // available.
    EXPECT_EQ(parallel::configured_thread_count(), parallel::available_cpus());
    // Restore both variables exactly as they were, unsetting those that were absent.
    saved_a ? ::setenv("RAYON_NUM_THREADS", a.c_str(), 1) : ::unsetenv("RAYON_NUM_THREADS");
    saved_b ? ::setenv("RAYON_RS_NUM_CPUS", b.c_str(), 1) : ::unsetenv("RAYON_RS_NUM_CPUS");
    EXPECT_GE(parallel::available_cpus(), 1u);
    EXPECT_GE(parallel::thread_count(), 1u);
}

}  // namespace
}  // namespace quorin
