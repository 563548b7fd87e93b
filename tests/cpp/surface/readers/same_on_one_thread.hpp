// Loading a surface file on the pool's threads and on one thread, for tests
// whose outcome must not depend on the thread count.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quorin/runtime/parallel.hpp"
#include "quorin/surface/ibm_mesh.hpp"

namespace quorin::testing {

// Loads `path` with `load` on all threads and on one. With an empty
// `message` both must load the same vertices, and the first surface is
// given; else both must fail with `message`, in which "{path}" stands for
// the path, and none is given.
template <class Load>
std::optional<IbmMesh> load_on_any_threads(Load load, const std::string& path, std::string message) {
    auto all = load(path);
    const auto one = parallel::with_threads(1, [&] { return load(path); });
    if (message.empty()) {
        EXPECT_TRUE(all.ok()) << all.error();
        EXPECT_TRUE(one.ok()) << one.error();
        if (!all.ok() || !one.ok()) return std::nullopt;
        EXPECT_EQ(one->trimesh.vertices(), all->trimesh.vertices());
        return std::move(all).value();
    }
    if (const std::size_t at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, path);
    EXPECT_FALSE(all.ok());
    EXPECT_EQ(all.error(), message);
    EXPECT_FALSE(one.ok());
    EXPECT_EQ(one.error(), message);
    return std::nullopt;
}

}  // namespace quorin::testing
