/*
 * Checks load_obj on OBJ text written to temporary files. It covers how faces fan into triangles
 * and how object and group names become patch names and ids. It also checks that vertices keep
 * file order and their double values, which lines are refused with which message, the UTF-8 check,
 * file-system errors, and that a file with no triangle throws InternalError. Face corners are
 * 1-based in the text and 0-based in the triangles.
 */
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../temp_dir.hpp"
#include "same_on_one_thread.hpp"

#include "quorin/surface/readers/obj.hpp"

namespace quorin {
namespace {

using namespace std::string_literals;

using testing::TempDir;

// Three vertices, for files that need some and do not care which.
const std::string V3 = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
// V4 adds a fourth vertex for faces with four or more corners.
const std::string V4 = V3 + "v 1 1 0\n";

// A face with corners c0..c(n-1) becomes n-2 triangles {c(n-1), ck, ck+1}; for example, "f 1 2 3
// 4" gives {3,0,1} and {3,1,2}. A patch name is the object name and the group joined by '_', with
// "_default" for no group and the bare group for no object. Ids follow first use by any f, l or p
// statement, so a group of points and lines still takes an id.
TEST(LoadObj, PatchesTrianglesAndFans) {
    const struct {
        const char* what;
        std::string text;
        std::vector<Triangle> triangles;
        std::vector<std::string> patches;
        std::vector<std::uint64_t> ids;
    } cases[] = {
        {"no o, no g; a triangle's fan starts at its last corner", V3 + "f 1 2 3\n",
         {{2, 0, 1}}, {"_default"}, {0}},
        {"quadrilateral", V4 + "f 1 2 3 4\n", {{3, 0, 1}, {3, 1, 2}}, {"_default"}, {0, 0}},
        {"pentagon", V4 + "v 2 2 2\nf 1 2 3 4 5\n", {{4, 0, 1}, {4, 1, 2}, {4, 2, 3}},
         {"_default"}, {0, 0, 0}},
        {"unnamed object, groups a then b", V3 + "g a\nf 1 2 3\ng b\nf 3 2 1\n",
         {{2, 0, 1}, {0, 2, 1}}, {"a", "b"}, {0, 1}},
        {"a group met again reuses its id", V3 + "g a\nf 1 2 3\ng b\nf 1 2 3\ng a\nf 2 3 1\n",
         {{2, 0, 1}, {2, 0, 1}, {0, 1, 2}}, {"a", "b"}, {0, 1, 0}},
        {"two objects with the same group; the second indexes its own vertices",
         "o p\n" + V3 + "g g\nf 1 2 3\no q\n" + V4 + "g g\nf 4 5 6 7\n",
         {{2, 0, 1}, {6, 3, 4}, {6, 4, 5}}, {"p_g", "q_g"}, {0, 1, 1}},
        {"an object without groups", "o hull\n" + V3 + "f 1 2 3\n", {{2, 0, 1}},
         {"hull__default"}, {0}},
        {"a group of points and lines only comes first",
         V3 + "g edges\nl 1 2\np 1 3\nf 2\nl 3 1\ng wall\nf 1 2 3\n", {{2, 0, 1}},
         {"edges", "wall"}, {1}},
        {"a point and a line in the default group", V3 + "f 1\nl 1 2\ng a\nf 1 2 3\n",
         {{2, 0, 1}}, {"_default", "a"}, {1}},
        {"only the first of several group names counts",
         V3 + "g a b\nf 1 2 3\ng b a\nf 1 2 3\n", {{2, 0, 1}, {2, 0, 1}}, {"a", "b"}, {0, 1}},
        {"a bare g returns to no group", V3 + "g a\nf 1 2 3\ng\nf 1 2 3\n",
         {{2, 0, 1}, {2, 0, 1}}, {"a", "_default"}, {0, 1}},
        {"an o ends the groups in force",
         V3 + "g a\nf 1 2 3\no b\n" + V3 + "f 4 5 6\n", {{2, 0, 1}, {5, 3, 4}},
         {"a", "b__default"}, {0, 1}},
        {"a group with no shape enters no patch", V3 + "g unused\ng used\nf 1 2 3\n",
         {{2, 0, 1}}, {"used"}, {0}},
        {"an l statement with three corners is a fan too", V3 + "l 1 2 3\n", {{2, 0, 1}},
         {"_default"}, {0}},
        {"corner forms with texture and normal indices",
         V3 + "vt 0 0\nvt 1 0\nvt 0 1 0\nvn 0 0 1\n"
              "f 1/1/1 2/2/1 3/3/1\nf 1//1 2//1 3//1\nf 1/1 2/2 3/3\n",
         {{2, 0, 1}, {2, 0, 1}, {2, 0, 1}}, {"_default"}, {0, 0, 0}},
        {"comments, CRLF, tabs, blank lines and ignored statements",
         "# a comment\r\nmtllib parts.mtl\r\n\r\no  body  # trailing comment\r\n"s +
             "v 0 0 0 1\r\nv\t1 0 0\r\nv 0 1 0 0.5 0.5 0.5\r\n"
             "usemtl steel\r\ns off\r\ns 1\r\nvp 0.5\r\n"
         "g wall # more\r\n   \r\n",
         {}, {}, {}},
        {"object names keep inner blanks, group names are UTF-8",
         "o my part\n" + V3 + "g w\xc3\xa4nd\nf 1 2 3\n", {{2, 0, 1}},
         {"my part_w\xc3\xa4nd"}, {0}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = c.text;
        std::vector<Triangle> triangles = c.triangles;
        std::vector<std::string> patches = c.patches;
        std::vector<std::uint64_t> ids = c.ids;
        // An empty expected list marks the comment case only. One face is appended to its text and
        // its results set here, since a file without a triangle does not load.
        if (triangles.empty()) {
            // The comment case: vertices of the object "body", group "wall".
            text += "f 1 2 3\r\n";
            triangles = {{2, 0, 1}};
            // The name is "body": leading blanks are skipped and the trailing comment ends the
            // line.
            patches = {"body_wall"};
            ids = {0};
        }
        // Each case overwrites the same file in the one directory.
        const auto r = mesh::load_obj(dir.write("s.obj", text));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->trimesh.triangles(), triangles);
        EXPECT_EQ(r->patch_names, patches);
        EXPECT_EQ(r->triangle_patch_ids, ids);
    }
}

TEST(LoadObj, VerticesInFileOrderAsDoubles) {
    TempDir dir;
    // The second object's face names global indices 4 to 6, which become 3 to 5.
    const auto r = mesh::load_obj(dir.write(
        "v.obj", "o a\nv 0.1 -2.5e-3 1e300\nv +1 .5 5.\nv 1e-400 -1e-400 1.7976931348623157e308\nf 1 2 3\n"
                 "o b\nv 7 8 9\nv 1 1 1\nv 2 2 2\nf 4 5 6\n"));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& v = r->trimesh.vertices();
    ASSERT_EQ(v.size(), 6u);
    // Compared exactly: each text must parse to the nearest double.
    EXPECT_EQ(v[0], (Vec3{0.1, -0.0025, 1e300}));
    EXPECT_EQ(v[1], (Vec3{1, 0.5, 5}));
    EXPECT_EQ(v[2][0], 0.0);  // below the subnormals
    EXPECT_EQ(v[2][1], 0.0);
    // -1e-400 underflows to negative zero, which equals 0.0, so only signbit sees the sign.
    EXPECT_TRUE(std::signbit(v[2][1]));
    // The largest finite double is read as itself, not as infinity.
    EXPECT_EQ(v[2][2], std::numeric_limits<double>::max());
    EXPECT_EQ(v[3], (Vec3{7, 8, 9}));
    // Each face fans from its last corner; the second object's triangle is offset by its three
    // earlier vertices.
    EXPECT_EQ(r->trimesh.triangles(), (std::vector<Triangle>{{2, 0, 1}, {5, 3, 4}}));
}

// Each message is what follows the parse-error prefix, with the 1-based line in (L..). The index
// range is [first vertex of the current object + 1, vertices so far + 1). For example, in "a
// vertex of the object before", object b starts at global 3 with six vertices listed, giving [4,
// 7). An object without vertices gives the empty range [4, 4).
TEST(LoadObj, ParseErrors) {
    const struct {
        const char* what;
        std::string text;
        std::string message;
    } cases[] = {
        {"index past the vertices", V3 + "f 1 2 4\n", "(L4): Expected index in the range [1, 4), but got 4."},
        {"index 0", V3 + "f 0 1 2\n", "(L4): Expected index in the range [1, 4), but got 0."},
        {"relative index", V3 + "f -1 -2 -3\n", "(L4): Expected index in the range [1, 4), but got -1."},
        {"the third corner is checked too", V3 + "f 1 2 9/1/1\n",
         "(L4): Expected index in the range [1, 4), but got 9."},
        {"a vertex of the object before",
         "o a\n" + V3 + "f 1 2 3\no b\n" + V3 + "f 4 5 3\n",
         "(L10): Expected index in the range [4, 7), but got 3."},
        {"a vertex listed after the face", "v 0 0 0\nv 1 0 0\nf 1 2 3\nv 0 1 0\n",
         "(L3): Expected index in the range [1, 3), but got 3."},
        {"an object without vertices", V3 + "o b\nf 1 2 3\n",
         "(L5): Expected index in the range [4, 4), but got 1."},
        {"a line's index", V3 + "l 1 5\n", "(L4): Expected index in the range [1, 4), but got 5."},
        {"index beyond 64 bits", V3 + "f 1 2 99999999999999999999\n",
         "(L4): Invalid vertex reference '99999999999999999999'."},
        {"not an index", V3 + "f 1 two 3\n", "(L4): Invalid vertex reference 'two'."},
        {"empty vertex index", V3 + "f 1 /2 3\n", "(L4): Invalid vertex reference '/2'."},
        {"slash without texture index", V3 + "f 1 2/ 3\n", "(L4): Invalid vertex reference '2/'."},
        {"no normal after two slashes", V3 + "f 1 2// 3\n", "(L4): Invalid vertex reference '2//'."},
        {"too many slashes", V3 + "f 1 2/1/1/1 3\n", "(L4): Invalid vertex reference '2/1/1/1'."},
        {"plus sign", V3 + "f +1 2 3\n", "(L4): Invalid vertex reference '+1'."},
        {"face without corners", V3 + "f\n", "(L4): Expected at least one vertex index after 'f'."},
        {"face with a comment only", V3 + "f # none\n",
         "(L4): Expected at least one vertex index after 'f'."},
        {"vertex with two coordinates", "v 1 2\n", "(L1): Expected 3 to 7 numbers after 'v', but got 2."},
        {"vertex with eight values", "v 1 2 3 4 5 6 7 8\n",
         "(L1): Expected 3 to 7 numbers after 'v', but got 8."},
        {"bad coordinate", "v 0 0 0\nv 1 0 x\n", "(L2): Expected a number, but got 'x'."},
        {"normal with two values", "vn 0 1\n", "(L1): Expected 3 numbers after 'vn', but got 2."},
        {"texture vertex without values", "vt\n", "(L1): Expected 1 to 3 numbers after 'vt', but got 0."},
        {"unknown statement", V3 + "curv 0 1 2\n", "(L4): Unexpected statement 'curv'."},
        {"unknown statement with control bytes", "\x01x 1\n", "(L1): Unexpected statement '\\x01x'."},
        {"keyword glued to its value", "v1 2 3\n", "(L1): Unexpected statement 'v1'."},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = mesh::load_obj(dir.write("bad.obj", c.text));
        ASSERT_FALSE(r.ok());
        // Every message carries the same prefix.
        EXPECT_EQ(r.error(), "Failed to parse OBJ file: parse error " + c.message);
    }
}

// Every "v" line, used by a face or not, must give finite x, y and z: the
// file is refused at the first that does not, naming the file and the line,
// for any thread count. Values that are not coordinates may be anything.
TEST(LoadObj, NonFiniteVertexCoordinatesAreRefused) {
    // Lines of "v" statements enough for several of the parser's 1 MB
    // blocks; vertex i on line i + 1.
    std::string many;
    // Vertex i sits on line i + 1 and has x = i, so a replaced line keeps all other lines and
    // indices in place.
    for (int i = 0; i < 90000; ++i) many += "v " + std::to_string(i) + " 0.25 -1.5\n";
    many += "f 1 2 3\n";
    // Replaces line `line` (1-based) of `many` with `statement`. It finds that line's start by
    // counting newlines, then keeps everything after its newline.
    auto with_line = [&](std::size_t line, const std::string& statement) {
        std::size_t at = 0;
        for (std::size_t l = 1; l < line; ++l) at = many.find('\n', at) + 1;
        return many.substr(0, at) + statement + "\n" + many.substr(many.find('\n', at) + 1);
    };
    // Shared middle of every non-finite message, after the path and line.
    const std::string not_finite = " has a vertex coordinate that is not a finite 64-bit float ";
    const struct {
        const char* what;
        std::string text;
        std::string message;  // "{path}" stands for the path; empty: the file loads
    } cases[] = {
        {"NaN in a vertex a face uses", V3 + "v nan 1 1\nf 1 2 4\n",
         "(L4): {path}: line 4" + not_finite + "('nan')."},
        {"beyond the 64-bit range in a vertex no face uses", V3 + "f 1 2 3\nv 1e400 0 0\n",
         "(L5): {path}: line 5" + not_finite + "('1e400')."},
        {"-Infinity as z", "# c\n" + V3 + "v 0 0 -Infinity\nf 1 2 3\n",
         "(L5): {path}: line 5" + not_finite + "('-Infinity')."},
        {"two bad lines in two late blocks, the first named",
         with_line(80000, "v 1 inf 1") + "v NaN 0 0\n", "(L80000): {path}: line 80000" + not_finite + "('inf')."},
        {"two bad coordinates on a line, the first shown", with_line(60000, "v 0 -inf nan # c"),
         "(L60000): {path}: line 60000" + not_finite + "('-inf')."},
        {"a bad index before an infinite vertex, the index named", V3 + "f 1 2 7\nv inf 0 0\n",
         "(L4): Expected index in the range [1, 4), but got 7."},
        {"NaN and infinities in weights, colours, normals and texture coordinates load",
         with_line(50000, "v 1 2 3 nan inf -inf 1e400") + "vn nan 0 inf\nvt -inf nan\nvp nan\n", ""},
    };
    TempDir dir;
    // The path as the caller gave it, not made canonical.
    const std::string path = dir.path() + "/./case.obj";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("case.obj", c.text);
        // An empty expected message means the file must load; otherwise the full message is the
        // prefix plus the case's part.
        const std::string message = c.message.empty() ? "" : "Failed to parse OBJ file: parse error " + c.message;
        // Loads on all threads and on one, and puts the path in place of "{path}".
        const auto loaded = testing::load_on_any_threads(mesh::load_obj, path, message);
        if (loaded) {
            EXPECT_EQ(loaded->trimesh.vertices()[49999], (Vec3{1, 2, 3}));
        }
    }
}

// Each bad byte sequence sits in a comment after a valid face, so only the UTF-8 check can refuse
// the file.
TEST(LoadObj, Utf8Check) {
    const std::string invalid[] = {
        "\xff",
        "\x80",                               // lone continuation byte
        "\xc0\xaf",                           // overlong "/"
        "\xe0\x80\xaf",                       // overlong, three bytes
        "\xed\xa0\x80",                       // surrogate U+D800
        "\xf4\x90\x80\x80",                   // above U+10FFFF
        "\xf5\x80\x80\x80",
        "\xe2\x82",                           // cut short at the end
        "\xe2\x82x",                          // cut short before ASCII
        "aaaaaaaaaaaaaaaaaaaaaaaa\xc3",       // after a long ASCII run
    };
    TempDir dir;
    for (const std::string& bad : invalid) {
        const auto r = mesh::load_obj(dir.write("u.obj", V3 + "f 1 2 3\n# " + bad + "\n"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Failed to read OBJ file: stream did not contain valid UTF-8");
    }
    // The largest and smallest code points of each length, and those next to
    // the surrogates, are valid.
    const std::string valid = "# \x7f \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 "
                              "\xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf \xf0\x9f\x98\x80\n";
    // The valid sequences also sit in a comment line, ahead of the vertices.
    const auto r = mesh::load_obj(dir.write("u.obj", valid + V3 + "f 1 2 3\n"));
    EXPECT_TRUE(r.ok()) << r.error();
}

TEST(LoadObj, FileSystemFailures) {
    TempDir dir;
    // A directory with an .obj name gives the "Is a directory" failure.
    std::filesystem::create_directory(dir.path() + "/part.obj");
    const std::string good = dir.write("good.obj", V3 + "f 1 2 3\n");
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir.path() + "/missing.obj", "Failed to read OBJ file: No such file or directory (os error 2)"},
        {dir.path() + "/part.obj", "Failed to read OBJ file: Is a directory (os error 21)"},
        {good + "\0.obj"s, "Failed to read OBJ file: path contains a NUL byte"},
    };
    // The messages carry the system's error text and number as shown.
    for (const auto& c : cases) {
        const auto r = mesh::load_obj(c.path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
}

// A file that parses but yields no triangle throws InternalError instead of returning a failure.
// Points, lines and faces of one or two corners make no triangle.
TEST(LoadObj, NoTriangleIsAnInternalError) {
    const std::string cases[] = {
        "",
        "# nothing but a comment\n",
        V3,
        V3 + "g edges\nl 1 2\np 3\nf 1\nf 2 3\n",
    };
    TempDir dir;
    for (const std::string& text : cases) {
        try {
            (void)mesh::load_obj(dir.write("none.obj", text));
            // Reaching here means load_obj returned instead of throwing.
            ADD_FAILURE() << "no internal error for:\n" << text;
        } catch (const InternalError& e) {
            EXPECT_STREQ(e.what(), "Failed to build TriMesh: EmptyIndices");
        }
    }
}

}  // namespace
}  // namespace quorin
