/*
 * Formats the readers' messages for a vertex coordinate that is not finite, placed either by
 * triangle index (always as a 32-bit float) or by text line with the quoted token.
 */
#include "quorin/surface/readers/non_finite.hpp"

#include <cmath>

#include "quorin/surface/readers/text.hpp"

namespace quorin::mesh::detail {

namespace {

std::string message(std::string_view file, const std::string& place, int bits, const std::string& shown) {
    return std::string(file) + ": " + place + " has a vertex coordinate that is not a finite " +
           std::to_string(bits) + "-bit float (" + shown + ")";
}

}  // namespace

std::string non_finite_in_triangle(std::string_view file, std::size_t triangle, double value) {
    // A NaN shows as nan whatever its sign; any other value reaching here is an infinity, named by
    // its sign.
    const char* shown = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
    return message(file, "triangle " + std::to_string(triangle) + " (counting from 0)", 32, shown);
}

std::string non_finite_on_line(std::string_view file, std::size_t line, int bits, std::string_view token) {
    return message(file, "line " + std::to_string(line), bits, quote_token(token));
}

}  // namespace quorin::mesh::detail
