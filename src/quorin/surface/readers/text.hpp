// The text checks of the STL and OBJ readers: UTF-8, number tokens, and
// tokens quoted for messages.
#pragma once

#include <string>
#include <string_view>

namespace quorin::mesh::detail {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// A decimal number token as a float or double: optional sign, digits with an
// optional point and exponent, or inf / infinity / nan in any letter case.
// Magnitudes beyond the type's range become infinities, tiny ones zero or
// subnormals. False when the token is not a number.
bool parse_real(std::string_view token, float& out);
bool parse_real(std::string_view token, double& out);

// A token quoted for a message: printable ASCII kept, other bytes as \xNN,
// cut after 40 bytes, so that the message is always valid UTF-8.
std::string quote_token(std::string_view token);

}  // namespace quorin::mesh::detail
