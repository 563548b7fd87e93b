/*
 * Checks that an IbmMesh keeps its vertices, triangles, patch names and per-triangle patch ids
 * exactly as passed in. It also checks that bad geometry makes the constructor throw InternalError
 * with an exact message, and what mesh::placeholder_surface returns. Each case builds a mesh and
 * compares its trimesh, patch_names and triangle_patch_ids fields directly.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorin/error.hpp"
#include "quorin/surface/ibm_mesh.hpp"

namespace quorin {
namespace {

TEST(IbmMesh, CopiesGeometryAsGivenAndTakesPatches) {
    // Order, winding, a repeated vertex and a duplicate triangle are kept.
    const std::vector<Vec3> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<Triangle> triangles = {{2, 1, 0}, {0, 1, 3}, {0, 1, 3}, {3, 3, 3}};
    const IbmMesh m(vertices, triangles, {"a", "b"}, {1, 0, 1, 1});
    EXPECT_EQ(m.trimesh.vertices(), vertices);
    EXPECT_EQ(m.trimesh.triangles(), triangles);
    EXPECT_EQ(m.patch_names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.triangle_patch_ids, (std::vector<std::uint64_t>{1, 0, 1, 1}));
}

TEST(IbmMesh, InvalidGeometryIsAnInternalError) {
    const std::vector<Vec3> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // Far enough in that the scan runs in several chunks on the pool.
    std::vector<Triangle> bad_late(10000, Triangle{0, 1, 2});
    // Two bad triangles sit late in the list, and the expected message names 7. So triangle 9000
    // is the one reported over 9500, and within {0, 7, 3} the index 7 is reported before the
    // out-of-range 3.
    bad_late[9000] = {0, 7, 3};
    bad_late[9500] = {5, 0, 1};
    const struct {
        std::vector<Vec3> vertices;
        std::vector<Triangle> triangles;
        const char* message;
    } cases[] = {
        {vertices, {}, "Failed to build TriMesh: EmptyIndices"},
        {{}, {}, "Failed to build TriMesh: EmptyIndices"},
        {vertices, {{0, 1, 3}}, "index out of bounds: the len is 3 but the index is 3"},
        {{}, {{0, 0, 0}}, "index out of bounds: the len is 0 but the index is 0"},
        {vertices, bad_late, "index out of bounds: the len is 3 but the index is 7"},
    };
    for (const auto& c : cases) {
        try {
            // Patch ids are all zero and match the triangle count, so only the geometry can make
            // the constructor throw.
            const IbmMesh m(c.vertices, c.triangles, {"p"},
                            std::vector<std::uint64_t>(c.triangles.size(), 0));
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << "accepted; expected " << c.message;
        } catch (const InternalError& e) {
            // The whole message text must match exactly, not just its prefix.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(IbmMesh, PlaceholderSurface) {
    const IbmMesh m = mesh::placeholder_surface();
    // The single triangle lies near 1e10 on each axis, with 10000000001.0 being 1e10 plus one on x
    // or y.
    EXPECT_EQ(m.trimesh.vertices(), (std::vector<Vec3>{{1e10, 1e10, 1e10},
                                                       {10000000001.0, 1e10, 1e10},
                                                       {1e10, 10000000001.0, 1e10}}));
    EXPECT_EQ(m.trimesh.triangles(), (std::vector<Triangle>{{0, 1, 2}}));
    EXPECT_EQ(m.patch_names, std::vector<std::string>{"empty"});
    EXPECT_EQ(m.triangle_patch_ids, std::vector<std::uint64_t>{0});
}

}  // namespace
}  // namespace quorin
