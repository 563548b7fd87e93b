// The message for a vertex coordinate that is not a finite number. Such a
// corner drops its triangle out of every geometric test: the surface gets
// a hole, the flood fill leaks through it and the mesh is wrong without a
// sign. The readers refuse the file instead, naming it and the place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorin::mesh::detail {

// "{file}: triangle {triangle} (counting from 0) has a vertex coordinate
// that is not a finite 32-bit float ({value})", the value as nan, inf or
// -inf: a record of a binary STL file.
std::string non_finite_in_triangle(std::string_view file, std::size_t triangle, double value);

// "{file}: line {line} has a vertex coordinate that is not a finite
// {bits}-bit float ({token quoted})": a number of a text file, NaN or
// infinite as written or beyond the range of the reader's floats.
std::string non_finite_on_line(std::string_view file, std::size_t line, int bits, std::string_view token);

}  // namespace quorin::mesh::detail
