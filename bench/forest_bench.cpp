// Forest kernels: uniform refinement, refinement around a spherical shell,
// 2:1 balance and face-neighbour enumeration, each on 1 thread and on the
// whole pool (argument 0).
#include <algorithm>
#include <atomic>

#include <benchmark/benchmark.h>

#include "quorin/forest/domain.hpp"
#include "quorin/forest/forest.hpp"
#include "quorin/forest/neighbour.hpp"
#include "quorin/runtime/parallel.hpp"

namespace {

using namespace quorin;

// Argument 0 means the whole pool, read from parallel::thread_count(); any other value is the
// thread count itself, so Arg(1) and Arg(0) give one thread and all threads.
std::size_t threads_of(const benchmark::State& state) {
    return state.range(0) == 0 ? parallel::thread_count() : static_cast<std::size_t>(state.range(0));
}

void uniform(Forest& f, int levels) {
    for (int l = 0; l < levels; ++l) {
        // The flag vector is rebuilt on each pass because num_cells() grows after every
        // refinement; a 1 for every leaf refines all of them on each pass.
        const std::vector<std::uint8_t> flags(f.num_cells(), 1);
        f.refine_by_flags(flags);
    }
}

// A leaf below level 8 is refined when the sphere of radius 0.6 about
// (1, 1, 1) passes through its box: dmin^2 <= r^2 <= dmax^2.
bool cuts_shell(const Domain& d, SfcKey k) {
    // The level cap is what ends shell_forest's loop: the sphere keeps passing through boxes of
    // any size, so without it some leaf would be flagged forever.
    if (k.level() >= 8) return false;
    const CellBox b = d.cell_box(k);
    double dmin = 0, dmax = 0;
    for (int a = 0; a < 3; ++a) {
        const double lo = b.min[a] - 1.0, hi = b.max[a] - 1.0;
        // Per axis, near is the distance from the centre coordinate 1 to the closest point of [lo,
        // hi], 0 when 1 lies inside it, and far is the distance to the farther end; for a box
        // [1.5, 2], lo = 0.5 and hi = 1.0, so near = 0.5 and far = 1.0.
        const double near = lo > 0 ? lo : (hi < 0 ? -hi : 0.0);
        const double far = std::max(-lo, hi);
        dmin += near * near;
        dmax += far * far;
    }
    const double r2 = 0.6 * 0.6;
    // Both bounds are inclusive, so a box whose nearest point or farthest corner lies exactly on
    // the sphere is still refined.
    return dmin <= r2 && r2 <= dmax;
}

const Domain& shell_domain() {
    // The domain [0, 2]^3 with a 2 x 2 x 2 base grid matches Forest(2, 2, 2) below, so the centre
    // (1, 1, 1) is the corner shared by all eight base cells.
    static const Domain d({0, 0, 0}, {2, 2, 2}, 2, 2, 2);
    return d;
}

Forest shell_forest() {
    Forest f(2, 2, 2);
    for (;;) {
        // Flags are computed with parallel::map on whatever thread arena the caller set, one byte
        // per leaf in the order of f.leaves.
        const auto flags = parallel::map(f.num_cells(), [&](std::size_t i) {
            return static_cast<std::uint8_t>(cuts_shell(shell_domain(), f.leaves[i]));
        });
        if (std::find(flags.begin(), flags.end(), 1) == flags.end()) return f;
        f.refine_by_flags(flags);
    }
}

// kIsIterationInvariantRate multiplies the value by the iteration count and divides by elapsed
// time, so leaves_per_s is leaves produced per second.
void set_rate(benchmark::State& state, std::size_t leaves) {
    state.counters["leaves"] = static_cast<double>(leaves);
    state.counters["leaves_per_s"] =
        benchmark::Counter(static_cast<double>(leaves), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_UniformLevel7(benchmark::State& state) {
    parallel::with_threads(threads_of(state), [&] {
        std::size_t leaves = 0;
        for (auto _ : state) {
            Forest f(1, 1, 1);
            uniform(f, 7);
            leaves = f.num_cells();
            benchmark::DoNotOptimize(f.leaves.data());
        }
        set_rate(state, leaves);
    });
    state.counters["threads"] = static_cast<double>(threads_of(state));
}

void BM_ShellRefineLevel8(benchmark::State& state) {
    parallel::with_threads(threads_of(state), [&] {
        std::size_t leaves = 0;
        for (auto _ : state) {
            Forest f = shell_forest();
            leaves = f.num_cells();
            benchmark::DoNotOptimize(f.leaves.data());
        }
        set_rate(state, leaves);
    });
    state.counters["threads"] = static_cast<double>(threads_of(state));
}

void BM_ShellBalance(benchmark::State& state) {
    // The refinement is done once, untimed; each iteration copies it with timing paused so only
    // enforce_2_to_1_balance is measured, and leaves_before against leaves shows how many cells
    // balance added.
    const Forest refined = shell_forest();
    parallel::with_threads(threads_of(state), [&] {
        std::size_t leaves = 0;
        for (auto _ : state) {
            state.PauseTiming();
            Forest f = refined;
            state.ResumeTiming();
            f.enforce_2_to_1_balance();
            leaves = f.num_cells();
            benchmark::DoNotOptimize(f.leaves.data());
        }
        state.counters["leaves_before"] = static_cast<double>(refined.num_cells());
        set_rate(state, leaves);
    });
    state.counters["threads"] = static_cast<double>(threads_of(state));
}

void BM_ShellFaceNeighbours(benchmark::State& state) {
    // Static, so it is built once on the first run, outside with_threads, and reused by both
    // thread arguments.
    static const Forest balanced = [] {
        Forest f = shell_forest();
        f.enforce_2_to_1_balance();
        return f;
    }();
    parallel::with_threads(threads_of(state), [&] {
        std::uint64_t total = 0;
        for (auto _ : state) {
            // Each cell sums its neighbour ids over all FACE_DIR_COUNT directions in parallel; the
            // total is added up serially afterwards.
            const auto counts = parallel::map(balanced.num_cells(), [&](std::size_t c) {
                std::uint32_t n = 0;
                for (FaceDir d = 0; d < FACE_DIR_COUNT; ++d)
                    n += static_cast<std::uint32_t>(neighbour::face_neighbour_ids(balanced, c, d).size());
                return n;
            });
            total = 0;
            for (const auto n : counts) total += n;
            benchmark::DoNotOptimize(total);
        }
        state.counters["neighbours"] = static_cast<double>(total);
        set_rate(state, balanced.num_cells());
    });
    state.counters["threads"] = static_cast<double>(threads_of(state));
}

}  // namespace

BENCHMARK(BM_UniformLevel7)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShellRefineLevel8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShellBalance)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShellFaceNeighbours)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
