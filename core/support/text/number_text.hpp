// Numbers as text: 128-bit integers and 64-bit floats.
//
// Offers the program's 128-bit integer types (durations and instants in
// milliseconds are unsigned 128-bit), their decimal text and its strict
// reading, and the two renderings of a double the program uses: the JSON
// form (shortest text that reads back to the same double, a whole number
// keeping ".0", exponent form only for very large or very small magnitudes)
// and the plain form of text views (shortest digits, never an exponent, no
// ".0" on whole numbers).
//
// Leaves out: locales (everything is ASCII with "." as the decimal point) and
// reading floats (the JSON reader does that). Nothing here fails or throws
// apart from std::bad_alloc; every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallyforge::support {

// __extension__ keeps -Wpedantic quiet about the GNU 128-bit types.
__extension__ using Int128 = __int128;
__extension__ using Uint128 = unsigned __int128;

inline constexpr Uint128 k_uint128_max = ~Uint128{0};

// Plain decimal digits, "-" first for a negative number.
std::string to_decimal(Uint128 value);
std::string to_decimal(Int128 value);
void append_decimal(std::string& out, Uint128 value);
void append_decimal(std::string& out, Int128 value);

// Reads one or more ASCII digits and nothing else (no sign, no blanks) as an
// unsigned 128-bit integer; none when the text is not such digits or the
// number exceeds 2^128 - 1.
std::optional<Uint128> parse_uint128(std::string_view digits) noexcept;

// The JSON form of a finite double, the way serde-style writers print an f64:
// the shortest digits that read back to the same value, laid out as plain
// decimal when the decimal exponent allows it ("0.00001", "12.5", "100.0",
// "1000000000000000.0", "-0.0") and as digits with an exponent otherwise
// ("1e16", "1.2345678901234568e17", "1e-6", "2.5e-7", "1e300"). Plain decimal
// is used for magnitudes from 1e-5 up to below 1e16. Not for NaN or the
// infinities, which JSON cannot hold: writers put null there.
std::string format_json_double(double value);
void append_json_double(std::string& out, double value);

// The plain form of a double for text views: the shortest digits that read
// back to the same value, never an exponent, no fraction on whole numbers
// ("1", "0.0125", "1000000000000000000000", "0.0000001", "-0"). NaN is "NaN",
// the infinities "inf" and "-inf".
std::string format_plain_double(double value);

}  // namespace tallyforge::support
