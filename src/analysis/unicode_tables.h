// The Unicode data the analyzer needs, generated from Python's own database
// (tools/gen_unicode_tables.py), so that its token characters are those of
// Python's `re` and its lower-casing that of `str.lower`, of the same Unicode
// version.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::analysis::unicode {

// Flags of a code point.
enum : std::uint8_t {
    token = 1,            // matched by `[^\W_]` in Python's re (str.isalnum())
    cjk = 2,              // a token character of Han, kana or hangul
    cased = 4,            // cased and not case-ignorable: ends a word for final sigma
    case_ignorable = 8,   // skipped when final sigma looks for cased neighbours
    has_lower = 16,       // str.lower changes it
};

extern const char *const unicode_version;

// The flags of the ASCII characters, for a look-up without the two stages.
extern const std::uint8_t ascii_flags[128];

// The flags of c; 0 past U+10FFFF.
std::uint8_t flags(char32_t c);

struct LowerPair {
    char32_t from;
    char32_t to;
};
// The characters that lower-case to one other character, ascending.
extern const LowerPair lower_pairs[];
extern const std::size_t lower_pair_count;
// The one that lower-cases to two (U+0130 to "i" and a combining dot).
extern const char32_t two_char_lower_from;
extern const char32_t two_char_lower_to[2];

}  // namespace quorvex::analysis::unicode
