/*
 * Turns ASCII STL text into a surface by reading one token at a time on the calling thread, with a
 * line count kept for messages. read() calls statement() until the text ends or a statement fails;
 * statement() handles a facet through facet() or an "endsolid"/"solid" pair. A failing step stores
 * its message in error_ and returns false or Step::failed, and nothing reads on after that. jump()
 * lets the block reader skip facets read elsewhere while keeping the line count and vertex count
 * right. vertices_to_f64 widens the collected float corners at the end.
 */
#include "quorin/surface/readers/stl_ascii_serial.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include "quorin/runtime/parallel.hpp"
#include "quorin/surface/readers/non_finite.hpp"
#include "quorin/surface/readers/text.hpp"

namespace quorin::mesh {

Buffer<Vec3> vertices_to_f64(std::vector<std::array<float, 3>> vertices) {
    Buffer<Vec3> out(vertices.size());
    // Each index is written by exactly one chunk of up to 16384 vertices, so the chunks need no
    // locking.
    parallel::for_chunks(vertices.size(), 16384, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i != e; ++i) {
            const auto& v = vertices[i];
            out[i] = {static_cast<double>(v[0]), static_cast<double>(v[1]),
                      static_cast<double>(v[2])};
        }
    });
    std::vector<std::array<float, 3>>().swap(vertices);
    return out;
}

}  // namespace quorin::mesh

namespace quorin::mesh::detail {

std::string stl_expected_message(std::size_t line, std::string_view what, std::string_view found) {
    return "line " + std::to_string(line) + ": expected " + std::string(what) + ", found " +
           (found.empty() ? std::string("the end of the file") : quote_token(found));
}

Expected<StlSurface> AsciiReader::read() {
    skip_first_line();
    for (;;) {
        switch (statement()) {
            case Step::facet:
            case Step::solid:
                continue;
            case Step::end: {
                // The facet count is taken before vertices_ is moved into vertices_to_f64, which
                // takes the vector over.
                Buffer<Triangle> faces = own_corner_faces(vertices_.size() / 3);
                return StlSurface{vertices_to_f64(std::move(vertices_)), std::move(faces)};
            }
            case Step::failed:
                return Failure{std::move(error_)};
        }
    }
}

AsciiReader::Step AsciiReader::statement() {
    const std::string_view t = next();
    if (t == "facet") return facet() ? Step::facet : Step::failed;
    // The rest of the "endsolid" line, such as the solid's name, is skipped, and the token after
    // it decides whether the text ends or another solid begins.
    if (t == "endsolid") {
        skip_line();
        const std::string_view after = next();
        if (after.empty()) return Step::end;
        if (after == "solid") {
            skip_line();
            return Step::solid;
        }
        unexpected("'solid' or the end of the file", after);
        return Step::failed;
    }
    unexpected("'facet' or 'endsolid'", t);
    return Step::failed;
}

// line_feeds are those scan_run counted in the skipped span, so token_line_ stays right for later
// messages. skipped_vertices_ keeps vertex_count() right for the limit check in facet().
void AsciiReader::jump(std::size_t offset, std::size_t line_feeds, std::size_t facets) {
    p_ = text_.data() + offset;
    line_ += line_feeds;
    skipped_vertices_ += 3 * facets;
}

// Moves to the end of the current line (its line feed is counted by next()).
void AsciiReader::skip_line() {
    const void* lf = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
    p_ = lf ? static_cast<const char*>(lf) : end_;
}

void AsciiReader::unexpected(std::string_view expected, std::string_view found) {
    error_ = stl_expected_message(token_line_, expected, found);
}

bool AsciiReader::expect(std::string_view word) {
    const std::string_view t = next();
    if (t == word) return true;
    std::string quoted;
    quoted.reserve(word.size() + 2);
    // For example, word normal gives "expected 'normal', found ...".
    quoted.append(1, '\'').append(word).append(1, '\'');
    unexpected(quoted, t);
    return false;
}

bool AsciiReader::number(float& out) {
    const std::string_view t = next();
    if (parse_real(t, out)) return true;
    unexpected("a number", t);
    return false;
}

// A vertex coordinate: a number, finite as a 32-bit float.
bool AsciiReader::coordinate(float& out) {
    if (!number(out)) return false;
    if (std::isfinite(out)) return true;
    // token_ is still the coordinate's token, so the message quotes it as written in the file.
    error_ = non_finite_on_line(file_, token_line_, 32, token_);
    return false;
}

bool AsciiReader::facet() {
    float ignored;
    if (!expect("normal")) return false;
    for (int a = 0; a < 3; ++a) {
        if (!number(ignored)) return false;
    }
    if (!expect("outer") || !expect("loop")) return false;
    // Checked before any corner is read. With max_vertices_ 9 and 6 counted, 6 + 3 = 9 passes;
    // with 9 counted, 12 > 9 fails. The line named is that of "loop", the last token read.
    if (vertex_count() + 3 > max_vertices_) {
        error_ = "line " + std::to_string(token_line_) + ": " + std::string(STL_TOO_MANY);
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        StlVertex32 v;
        if (!expect("vertex")) return false;
        for (int a = 0; a < 3; ++a) {
            if (!coordinate(v[a])) return false;
        }
        vertices_.push_back(v);
    }
    return expect("endloop") && expect("endfacet");
}

Expected<StlSurface> read_ascii_stl_serial(std::string_view text, std::string_view file,
                                           std::size_t max_vertices) {
    return AsciiReader(text, file, max_vertices).read();
}

}  // namespace quorin::mesh::detail
