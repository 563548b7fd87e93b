// The immersed-boundary surface: a triangle mesh in 64-bit floats with its
// bounding-volume hierarchy, the names of the surface patches (position =
// patch id) and one patch id per triangle. Built once by a loader or as the
// placeholder, never changed afterwards, and shared read-only by the workers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quorin/error.hpp"
#include "quorin/runtime/memory.hpp"
#include "quorin/surface/bvh.hpp"

namespace quorin {

struct IbmMesh {
    TriMesh trimesh;
    std::vector<std::string> patch_names;
    Buffer<std::uint64_t> triangle_patch_ids;

    // Copies the vertices and triangles (order, winding, duplicates and
    // degenerate triangles kept as given) and builds the hierarchy; takes the
    // two patch vectors over. Stops with "Failed to build TriMesh: EmptyIndices"
    // for an empty triangle list, and with an index-out-of-bounds error for a
    // vertex index at or above the vertex count. The patch vectors are not
    // checked: the producers guarantee one id per triangle, each below the
    // number of names.
    IbmMesh(std::span<const Vec3> vertices, std::span<const Triangle> triangles,
            std::vector<std::string> patch_names, std::vector<std::uint64_t> triangle_patch_ids);

    // The same, taking the vertex, triangle and patch-id buffers over instead
    // of copying them, so that a loader does not hold a large surface twice.
    IbmMesh(Buffer<Vec3>&& vertices, Buffer<Triangle>&& triangles, std::vector<std::string> patch_names,
            Buffer<std::uint64_t> triangle_patch_ids);
};

namespace mesh {

// The corner coordinate of the surface used when a build has no surface file:
// far enough away that no ordinary domain reaches it.
inline constexpr double PLACEHOLDER_SURFACE_COORD = 1e10;

// One triangle at (1e10, 1e10, 1e10), (1e10 + 1, 1e10, 1e10),
// (1e10, 1e10 + 1, 1e10) with the single patch "empty".
IbmMesh placeholder_surface();

}  // namespace mesh

}  // namespace quorin
