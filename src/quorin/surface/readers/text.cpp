/*
 * Checks and converts the text tokens the STL and OBJ readers meet. The UTF-8 check skips eight
 * ASCII bytes at a time and decodes the rest byte by byte. Number parsing is built on
 * std::from_chars and maps magnitudes out of range to infinity, zero or a subnormal instead of
 * failing. The quoting routine turns any token into printable ASCII for a message. The two
 * parse_real overloads share one template; the other functions stand alone.
 */
#include "quorin/surface/readers/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace quorin::mesh::detail {

namespace {

// On false, `out` is left as it was. A single leading '+' is stripped because from_chars would
// reject it, and "++1" or "+-1" are then refused. The whole token must be consumed, so "1.5x"
// fails even though "1.5" parses.
template <class T>
bool parse_real_impl(std::string_view token, T& out) {
    const char* b = token.data();
    const char* const e = b + token.size();
    if (b == e) return false;
    // from_chars takes a minus but no plus sign.
    if (*b == '+') {
        ++b;
        if (b == e || *b == '+' || *b == '-') return false;
    }
    T value{};
    const auto r = std::from_chars(b, e, value, std::chars_format::general);
    // Checked before the error code: on out_of_range, from_chars still moves ptr past the matched
    // number, so trailing characters are refused in that case too.
    if (r.ptr != e) return false;
    if (r.ec == std::errc()) {
        out = value;
        return true;
    }
    // Any other error, such as invalid_argument for "abc", means the token is not a number.
    if (r.ec != std::errc::result_out_of_range) return false;
    // Beyond the type's range (or in its subnormal range): go through the
    // wider type, whose conversion gives the infinity, zero or subnormal.
    long double wide{};
    const auto rw = std::from_chars(b, e, wide, std::chars_format::general);
    if (rw.ptr == e && rw.ec == std::errc()) {
        out = static_cast<T>(wide);
        return true;
    }
    // Beyond even that: the exponent's sign (or, without one, whether the
    // integer part has a non-zero digit) tells overflow from underflow.
    const bool negative = *b == '-';
    bool tiny = true;
    bool seen_exponent = false;
    // The minus sign is skipped and the first 'e' or 'E' decides. "1e-5000" has '-' after it and
    // gives zero; "1e5000" and "1e+5000" give infinity.
    for (const char* p = negative ? b + 1 : b; p != e; ++p) {
        if (*p == 'e' || *p == 'E') {
            seen_exponent = true;
            tiny = p + 1 != e && p[1] == '-';
            break;
        }
    }
    // With no exponent, only the digits before the point count: a very long "123..." gives
    // infinity, while "0.000...1" with only zeros before the point gives zero.
    if (!seen_exponent) {
        tiny = true;
        for (const char* p = negative ? b + 1 : b; p != e && *p != '.'; ++p) {
            if (*p >= '1' && *p <= '9') {
                tiny = false;
                break;
            }
        }
    }
    const T magnitude = tiny ? T(0) : std::numeric_limits<T>::infinity();
    // The sign is kept, so a negative underflow gives -0 and a negative overflow gives -infinity.
    out = negative ? -magnitude : magnitude;
    return true;
}

}  // namespace

// The eight-byte fast path applies only while at least eight bytes remain, and only when no byte
// has its high bit set. memcpy reads the word without alignment or aliasing concerns. The tail and
// any word with a non-ASCII byte fall through to the per-byte checks.
bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Lead byte: sequence length and the allowed range of the second byte
        // (which excludes overlong forms, surrogates and code points past U+10FFFF).
        std::size_t len;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        // 0xC0 and 0xC1, which could only start overlong two-byte forms, fall to the final else,
        // as do 0xF5 and above and any continuation byte 0x80 to 0xBF met as a lead.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3;
            lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            len = 3;
        } else if (c == 0xED) {
            len = 3;
            hi = 0x9F;
        } else if (c == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4;
            hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is invalid.
        if (n - i < len) return false;
        // Example: 0xE0 needs a second byte in 0xA0 to 0xBF, so E0 80 80, an overlong U+0000,
        // fails. 0xED needs 0x80 to 0x9F, which excludes the surrogates U+D800 to U+DFFF.
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        // The third and fourth bytes need only the 10xxxxxx continuation pattern.
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

bool parse_real(std::string_view token, float& out) { return parse_real_impl(token, out); }
bool parse_real(std::string_view token, double& out) { return parse_real_impl(token, out); }

// A backslash is escaped too, as \x5c, so a shown "\x" always marks an escaped byte. Example: "a",
// tab, "b" becomes 'a\x09b'. Every output byte is ASCII, so cutting at 40 bytes inside a
// multi-byte sequence still leaves valid UTF-8.
std::string quote_token(std::string_view token) {
    constexpr std::size_t MAX_SHOWN = 40;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string s = "'";
    const std::size_t shown = std::min(token.size(), MAX_SHOWN);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(token[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            s += static_cast<char>(c);
        } else {
            s += "\\x";
            s += HEX[c >> 4];
            s += HEX[c & 15];
        }
    }
    if (token.size() > MAX_SHOWN) s += "...";
    s += '\'';
    return s;
}

}  // namespace quorin::mesh::detail
