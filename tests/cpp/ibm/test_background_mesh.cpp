/*
 * Checks the builder of the background forest for an immersed-boundary mesh. First it checks how a
 * mesh path becomes a file name and an extension, and the order in which bad paths are reported.
 * Then it compares each built forest with a reference forest, with a forest refined by hand, or
 * with invariants. Three helpers support the tests: a scratch directory, a raw file writer and a
 * binary STL encoder. Each test builds its own inputs, so the tests share no state and need no
 * order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../forest/forest_checks.hpp"
#include "quorin/forest/balance.hpp"
#include "quorin/ibm/background_mesh.hpp"
#include "quorin/runtime/parallel.hpp"
#include "surfaces.hpp"

namespace quorin {
namespace {

using testing::box_mesh;
using testing::reference_amr_forest;
using testing::sphere_mesh;
using testing::unit_settings;

// One shared pose used wherever a test wants the surface left in place.
const RigidPose IDENTITY = RigidPose::identity();

// A scratch directory, removed with everything in it at the end.
class TempDir {
public:
    // mkdtemp fills in the six X characters of the writable array and creates the directory. On
    // failure the process aborts, so no test runs without a directory.
    TempDir() {
        char tmpl[] = "/tmp/quorin_ibm_XXXXXX";
        const char* p = mkdtemp(tmpl);
        if (!p) std::abort();
        path_ = p;
    }
    // Removal goes through the shell with the path in single quotes. The return value is dropped,
    // so a failed cleanup does not fail the test.
    ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
    // Joins with one slash and nothing more. For example, dir / "sub/" keeps the trailing slash,
    // which the path tests rely on.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The temporary stream is opened in binary mode, so bytes such as the STL counts are written
// unchanged. It closes at the end of the statement, before the file is read.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Binary STL of the given triangles.
std::string binary_stl(const std::vector<std::array<std::array<float, 3>, 3>>& tris) {
    std::string out(80, ' ');
    const std::uint32_t n = static_cast<std::uint32_t>(tris.size());
    // The count is copied in host byte order.
    out.append(reinterpret_cast<const char*>(&n), 4);
    for (const auto& t : tris) {
        const float normal[3] = {0, 0, 0};
        out.append(reinterpret_cast<const char*>(normal), 12);
        for (const auto& v : t) out.append(reinterpret_cast<const char*>(v.data()), 12);
        out.append(2, '\0');
    }
    return out;
}

// Going by the table, trailing slashes and "." parts are skipped before the last part is taken. A
// name that is empty, "." or ".." gives none. A name whose only dot leads it has no extension, and
// a trailing dot gives an empty extension.
TEST(BackgroundMesh, FileNameAndExtensionRules) {
    struct Case {
        const char* path;
        const char* name;  // nullptr: no file name
        const char* ext;   // nullptr: no extension
    };
    const Case cases[] = {
        {"mesh.stl", "mesh.stl", "stl"},
        {"dir/a.tar.obj", "a.tar.obj", "obj"},
        {"/abs//dir///mesh.STL", "mesh.STL", "STL"},
        {"dir/part.obj/", "part.obj", "obj"},
        {"dir/part.obj/.", "part.obj", "obj"},
        {"dir/./part.obj//./", "part.obj", "obj"},
        {"./mesh.obj", "mesh.obj", "obj"},
        {".stl", ".stl", nullptr},
        {"dir/.obj", ".obj", nullptr},
        {"..stl", "..stl", "stl"},
        {"mesh.", "mesh.", ""},
        {"mesh...", "mesh...", ""},
        {"noext", "noext", nullptr},
        {"dir.d/noext", "noext", nullptr},
        {"", nullptr, nullptr},
        {"/", nullptr, nullptr},
        {"///", nullptr, nullptr},
        {".", nullptr, nullptr},
        {"./", nullptr, nullptr},
        {"..", nullptr, nullptr},
        {"dir/..", nullptr, nullptr},
        {"dir/../", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const auto name = background::file_name(c.path);
        ASSERT_EQ(name.has_value(), c.name != nullptr) << c.path;
        // The extension is only checked when a name exists.
        if (!name) continue;
        EXPECT_EQ(*name, c.name) << c.path;
        const auto ext = background::extension(*name);
        ASSERT_EQ(ext.has_value(), c.ext != nullptr) << c.path;
        if (ext) {
            EXPECT_EQ(*ext, c.ext) << c.path;
        }
    }
}

// The expected messages show the order of the checks. Existence comes first, then a missing
// extension, then an unsupported one.
TEST(BackgroundMesh, PathErrorsInTheirOrder) {
    const TempDir dir;
    write_file(dir / "plain", "x");
    write_file(dir / ".stl", "x");
    write_file(dir / "mesh.", "x");
    write_file(dir / "MESH.PLY", "x");
    write_file(dir /
                   "a.\xC3\x96"
                   "BJ",
               "x");  // "a.ÖBJ": only ASCII letters are lowered
    write_file(dir / "file.stl", "x");
    write_file(dir / "x", "x");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    // A link to a missing target counts as not found.
    ASSERT_EQ(symlink((dir / "missing.stl").c_str(), (dir / "dangling.stl").c_str()), 0);

    const std::string not_found = "Mesh file not found: ";
    const std::string no_ext = "Mesh file has no extension. Use .stl or .obj.";
    const auto unsupported = [](const std::string& e) {
        return "Unsupported mesh extension '." + e + "'. Use .stl or .obj.";
    };
    // The embedded NUL stays in the expected message, so the full string must be echoed.
    const std::string nul_path = (dir / "x") + std::string(1, '\0') + ".stl";
    const std::pair<std::string, std::string> cases[] = {
        {dir / "nope.stl", not_found + (dir / "nope.stl")},
        {dir / "nope.ply", not_found + (dir / "nope.ply")},  // existence comes first
        {dir / "dangling.stl", not_found + (dir / "dangling.stl")},
        {nul_path, not_found + nul_path},
        {dir / "file.stl/inner.stl", not_found + (dir / "file.stl/inner.stl")},
        {dir / "plain", no_ext},
        {dir / ".stl", no_ext},
        {dir / "sub", no_ext},
        {dir / "sub/", no_ext},
        {dir / "sub/.", no_ext},
        {dir / "sub/..", no_ext},
        {"/", no_ext},
        {".", no_ext},
        {dir / "mesh.", unsupported("")},
        {dir / "MESH.PLY", unsupported("ply")},
        {dir / "a.\xC3\x96"
               "BJ",
         unsupported("\xC3\x96"
                     "bj")},
    };
    // Every case fails before any mesh is built, so one settings object serves them all.
    const BuildSettings s = unit_settings({1, 1, 1}, 0);
    for (const auto& [path, message] : cases) {
        const auto r = build_background_mesh(s, path, 2, {}, IDENTITY);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error(), message);
    }
}

// Only the extension's letters differ in case between the two STL files. The redundant "//./"
// checks that the whole path reaches the loader unchanged.
TEST(BackgroundMesh, LoadsByExtensionInAnyCaseAndPassesTheWholePath) {
    const TempDir dir;
    const std::string stl =
        binary_stl({{{{0.1f, 0.1f, 0.1f}, {0.9f, 0.1f, 0.1f}, {0.1f, 0.9f, 0.1f}}},
                    {{{0.1f, 0.1f, 0.6f}, {0.9f, 0.1f, 0.6f}, {0.1f, 0.9f, 0.6f}}}});
    write_file(dir / "mesh.STL", stl);
    write_file(dir / "mesh.Stl", stl);
    write_file(dir / "a.tar.obj", "v 0.1 0.1 0.1\nv 0.9 0.1 0.1\nv 0.1 0.9 0.1\nf 1 2 3\n");
    ASSERT_EQ(mkdir((dir / "part.obj").c_str(), 0755), 0);

    const BuildSettings s = unit_settings({2, 2, 2}, 1);
    for (const auto& [name, triangles] :
         {std::pair<std::string, std::size_t>{"mesh.STL", 2}, {"mesh.Stl", 2}, {"a.tar.obj", 1}}) {
        const auto r = build_background_mesh(s, dir.path() + "//./" + name, 3, {}, IDENTITY);
        ASSERT_TRUE(r.ok()) << name << ": " << r.error();
        EXPECT_EQ(r->ibm_mesh.trimesh.triangles().size(), triangles);
        // The built forest must match the reference forest, and must also exceed 64 * 8 = 512
        // leaves.
        const auto expect = reference_amr_forest(s, r->ibm_mesh, 3, {}, IDENTITY);
        EXPECT_EQ(r->forest.leaves, expect.leaves);
        EXPECT_GT(r->forest.leaves.size(), 64u * 8);
    }
    // A directory with an OBJ name passes both checks and fails in the loader.
    for (const std::string& p : {dir / "part.obj", dir / "part.obj/"}) {
        const auto r = build_background_mesh(s, p, 3, {}, IDENTITY);
        ASSERT_FALSE(r.ok());
        // rfind from position 0 returns 0 only when the message starts with the prefix.
        EXPECT_EQ(r.error().rfind("Failed to read OBJ file: ", 0), 0u) << r.error();
    }
}

// The fast build, which skips leaves the surface does not cut, is compared with the reference.
// This covers 2 settings, 4 meshes, 3 poses and 3 targets.
TEST(BackgroundMesh, SkippingUncutLeavesGivesTheForestOfTestingEveryLeaf) {
    const IbmMesh sphere = sphere_mesh({0.5, 0.47, 0.52}, 0.31, 16, 24);
    const IbmMesh cube = box_mesh({0.2, 0.25, 0.3}, {0.65, 0.7, 0.61});
    const IbmMesh sheet =
        testing::triangle_mesh({-0.2, 0.1, 0.3}, {1.3, 0.4, 0.5}, {0.2, 1.2, 0.7});
    // The tiny triangle is merged with the sphere below.
    const IbmMesh tiny = testing::triangle_mesh({0.3, 0.3, 0.3}, {0.3 + 1e-4, 0.3, 0.3},
                                                {0.3, 0.3 + 1e-4, 0.3 + 1e-5});
    const IbmMesh both = testing::merge({&sphere, &tiny});
    const RigidPose poses[] = {
        IDENTITY,
        {{0, 0, 0, 1}, {0.13, -0.07, 0.05}},
        testing::pose_of({1, -2, 0.5}, 0.9, {0.02, 0.03, -0.04}),
    };
    const std::vector<RefinementRegion> regions = {{{0.0, 0.0, 0.0}, {0.3, 0.2, 0.25}, 3}};
    const BuildSettings settings[] = {
        unit_settings({1, 1, 1}, 0),
        BuildSettings{{{-1, 0, 0.25}, {2, 1, 1.5}}, {3, 2, 2}, 1},
    };
    int compared = 0;
    for (const BuildSettings& s : settings) {
        for (const IbmMesh* m : {&sphere, &cube, &sheet, &both}) {
            for (const RigidPose& p : poses) {
                for (const std::uint8_t target : {1, 3, 5}) {
                    // The refinement region is only used with target 3. The other targets run with
                    // no regions.
                    const auto& regs = target == 3 ? regions : std::vector<RefinementRegion>{};
                    const auto [forest, domain] = build_amr_forest(s, *m, target, regs, p);
                    const Forest expect = reference_amr_forest(s, *m, target, regs, p);
                    ASSERT_EQ(forest.leaves, expect.leaves) << "target " << int(target);
                    ++compared;
                }
            }
        }
    }
    // Each run that ends here covers all 72 combinations.
    EXPECT_EQ(compared, 2 * 4 * 3 * 3);
}

// The statuses carried through refine_and_mark must equal a fresh marking of the refined forest
// after every round.
TEST(BackgroundMesh, CarriedStatusesEqualAFreshMarking) {
    const IbmMesh sphere = sphere_mesh({0.45, 0.5, 0.55}, 0.3, 16, 24);
    const Domain d({0, 0, 0}, {1, 1, 1}, 1, 1, 1);
    // A fixed seed keeps the random flags the same on every run.
    std::mt19937 rng(7);
    for (const RigidPose& p :
         {IDENTITY, testing::pose_of({0.3, 1, 0.2}, 1.1, {0.05, -0.02, 0.0})}) {
        Forest f = testing::uniform_forest(1, 1, 1, 2);
        auto status = flood::initial_cell_status(f, d, sphere, p);
        for (int round = 0; round < 3; ++round) {
            // Random flags, cut or not: the carried statuses must not depend on why a leaf split.
            std::vector<std::uint8_t> flags(f.leaves.size());
            // Roughly one leaf in three is flagged.
            for (auto& x : flags) x = (rng() % 3) == 0;
            status = background::refine_and_mark(f, d, p, sphere, status, flags);
            EXPECT_EQ(status, flood::initial_cell_status(f, d, sphere, p)) << round;
        }
    }
}

// Target 0 must give the same forest with the sphere as with no surface at all.
TEST(BackgroundMesh, TargetZeroIgnoresTheSurface) {
    const IbmMesh sphere = sphere_mesh({0.5, 0.5, 0.5}, 0.3, 12, 16);
    const std::vector<RefinementRegion> regions = {{{0.0, 0.0, 0.0}, {0.2, 0.2, 0.2}, 3}};
    const BuildSettings s = unit_settings({2, 1, 1}, 1);
    const auto [with_surface, d1] = build_amr_forest(s, sphere, 0, regions, IDENTITY);
    const auto none = build_background_mesh(s, std::nullopt, 0, regions, IDENTITY);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(with_surface.leaves, none->forest.leaves);
    // By hand: the base grid, the region's three passes, the balance, one uniform pass.
    Forest f(2, 1, 1);
    const Domain d({0, 0, 0}, {1, 1, 1}, 2, 1, 1);
    // Three passes are needed because each pass raises overlapping leaves by one level, up to the
    // region's level 3.
    for (int k = 0; k < 3; ++k) {
        std::vector<std::uint8_t> flags(f.leaves.size());
        for (std::size_t i = 0; i < flags.size(); ++i)
            flags[i] = d.cell_overlaps_box(f.leaves[i], regions[0].min, regions[0].max) &&
                       f.leaves[i].level() < 3;
        f.refine_by_flags(flags);
    }
    f.enforce_2_to_1_balance();
    // Every leaf is flagged, so each one splits once more after the balance.
    f.refine_by_flags(std::vector<std::uint8_t>(f.leaves.size(), 1));
    EXPECT_EQ(with_surface.leaves, f.leaves);
}

// With no path, the mesh holds one triangle in a patch named "empty". Target 9 then gives the same
// forest as target 0, and no leaf is marked as cut.
TEST(BackgroundMesh, NoSurfaceUsesThePlaceholderAndCutsNothing) {
    const std::vector<RefinementRegion> regions = {{{0.6, 0.6, 0.6}, {0.9, 0.7, 0.95}, 2}};
    const BuildSettings s = unit_settings({2, 2, 3}, 2);
    const auto r = build_background_mesh(s, std::nullopt, 9, regions, IDENTITY);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ibm_mesh.patch_names, std::vector<std::string>{"empty"});
    EXPECT_EQ(r->ibm_mesh.trimesh.triangles().size(), 1u);
    const auto [base, d] = build_amr_forest(s, r->ibm_mesh, 0, regions, IDENTITY);
    EXPECT_EQ(r->forest.leaves, base.leaves);
    const auto status = flood::initial_cell_status(r->forest, r->domain, r->ibm_mesh, IDENTITY);
    EXPECT_EQ(std::count(status.begin(), status.end(), STATUS_INTERSECTED), 0);
}

TEST(BackgroundMesh, ZeroInTheBaseGridGivesAnEmptyForest) {
    const IbmMesh sphere = sphere_mesh({0.5, 0.5, 0.5}, 0.3, 12, 16);
    const std::vector<RefinementRegion> regions = {{{0, 0, 0}, {1, 1, 1}, 4}};
    // A zero resolution on any one axis is tried in turn.
    for (const std::array<std::uint32_t, 3> res :
         {std::array<std::uint32_t, 3>{0, 4, 4}, {4, 0, 4}, {4, 4, 0}}) {
        const auto r =
            build_background_mesh(unit_settings(res, 3), std::nullopt, 5, regions, IDENTITY);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->forest.leaves.empty());
        const auto [f, d] = build_amr_forest(unit_settings(res, 3), sphere, 5, regions, IDENTITY);
        EXPECT_TRUE(f.leaves.empty());
        // Only the axis with zero cells has an infinite root size.
        for (int a = 0; a < 3; ++a) EXPECT_EQ(std::isinf(d.root_size[a]), res[a] == 0);
    }
}

TEST(BackgroundMesh, TargetsAbove32EndWithTheCutCellsAtLevel32) {
    // A triangle far smaller than a level-32 cell (2.3e-10 here) stays
    // within a few cells at every level.
    const IbmMesh speck =
        testing::triangle_mesh({0.3, 0.3, 0.3}, {0.3 + 1e-12, 0.3, 0.3}, {0.3, 0.3 + 1e-12, 0.3});
    const BuildSettings s = unit_settings({1, 1, 1}, 1);
    // 255 is the largest value a uint8_t can take.
    for (const std::uint8_t target : {33, 40, 255}) {
        const auto [f, d] = build_amr_forest(s, speck, target, {}, IDENTITY);
        EXPECT_EQ(f.leaves, reference_amr_forest(s, speck, target, {}, IDENTITY).leaves);
        const auto status = flood::initial_cell_status(f, d, speck, IDENTITY);
        int cut = 0;
        for (std::size_t i = 0; i < status.size(); ++i) {
            if (status[i] != STATUS_INTERSECTED) continue;
            ++cut;
            EXPECT_EQ(f.leaves[i].level(), MAX_LEVEL);
        }
        EXPECT_GE(cut, 1);
        EXPECT_LE(cut, 8);
    }
}

// The build runs with 8 threads and with 1 thread. Both must give the same leaves.
TEST(BackgroundMesh, BuildIsBalancedWithCutCellsAtTheirFinalLevel) {
    const IbmMesh sphere = sphere_mesh({0.52, 0.5, 0.47}, 0.3, 16, 24);
    const std::vector<RefinementRegion> regions = {{{0.0, 0.0, 0.0}, {0.25, 1.0, 0.3}, 4}};
    const BuildSettings s = unit_settings({2, 2, 1}, 1);
    const RigidPose p = testing::pose_of({1, 0, 1}, 0.4, {0.03, 0, 0});
    const auto build = [&] { return build_amr_forest(s, sphere, 4, regions, p); };
    const auto [f, d] = parallel::with_threads(8, build);
    const auto [f1, d1] = parallel::with_threads(1, build);
    EXPECT_EQ(f.leaves, f1.leaves);
    EXPECT_TRUE(testing::forest_invariants(f));
    for (std::size_t i = 0; i < f.leaves.size(); ++i) {
        // No leaf may have a neighbour that is too coarse for the 2:1 balance.
        ASSERT_TRUE(balance::coarse_neighbours_of_leaf(f, i).empty()) << i;
    }
    const auto status = flood::initial_cell_status(f, d, sphere, p);
    for (std::size_t i = 0; i < status.size(); ++i) {
        if (status[i] == STATUS_INTERSECTED) {
            // Both the target and the region ask for level 4, yet with these settings cut cells
            // and region cells end at level 5 or deeper.
            EXPECT_GE(f.leaves[i].level(), 5) << i;
        }
        if (d.cell_overlaps_box(f.leaves[i], regions[0].min, regions[0].max)) {
            EXPECT_GE(f.leaves[i].level(), 5) << i;
        }
    }
}

}  // namespace
}  // namespace quorin
