/*
 * Builds the immersed-boundary surface. Both constructors pass the vertices and triangles through
 * checked_trimesh, which refuses an empty triangle list before the TriMesh and its hierarchy are
 * made. placeholder_surface assembles a one-triangle surface far from any domain.
 */
#include "quorin/surface/ibm_mesh.hpp"

#include <utility>

#include "quorin/error.hpp"
#include "quorin/runtime/parallel.hpp"

namespace quorin {

namespace {

// Stops on a surface without triangles; the hierarchy's build stops on a
// corner past the vertices, naming the first such index.
TriMesh checked_trimesh(Buffer<Vec3>&& vertices, Buffer<Triangle>&& triangles) {
    if (triangles.empty()) internal_error("Failed to build TriMesh: EmptyIndices");
    return TriMesh(std::move(vertices), std::move(triangles));
}

}  // namespace

// The span inputs are copied into buffers on the pool and handed to the buffer constructor, so
// both paths share one check.
IbmMesh::IbmMesh(std::span<const Vec3> vertices, std::span<const Triangle> triangles,
                 std::vector<std::string> patch_names_,
                 std::vector<std::uint64_t> triangle_patch_ids_)
    : IbmMesh(parallel::copied(vertices), parallel::copied(triangles), std::move(patch_names_),
              parallel::copied<std::uint64_t>(triangle_patch_ids_)) {}

IbmMesh::IbmMesh(Buffer<Vec3>&& vertices, Buffer<Triangle>&& triangles, std::vector<std::string> patch_names_,
                 Buffer<std::uint64_t> triangle_patch_ids_)
    : trimesh(checked_trimesh(std::move(vertices), std::move(triangles))),
      patch_names(std::move(patch_names_)),
      triangle_patch_ids(std::move(triangle_patch_ids_)) {}

namespace mesh {

IbmMesh placeholder_surface() {
    constexpr double c = PLACEHOLDER_SURFACE_COORD;
    const Vec3 vertices[] = {{c, c, c}, {c + 1.0, c, c}, {c, c + 1.0, c}};
    const Triangle triangles[] = {{0, 1, 2}};
    // The single name "empty" with the one id 0 keeps one patch id per triangle, each below the
    // number of names.
    return IbmMesh(vertices, triangles, {"empty"}, {0});
}

}  // namespace mesh

}  // namespace quorin
