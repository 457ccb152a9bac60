/*
 * Checks byte strings for well-formed UTF-8 by decoding each sequence, and uses the verdict to
 * choose between copying a term unchanged and escaping it into plain ASCII.
 */
#include "core/text.h"

#include <cstdint>

namespace quorvex {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t size = s.size();
    while (i < size) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        std::uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The last byte of the sequence is at i + extra, so a term cut short is refused before the
        // loop below could read past its end.
        if (i + extra >= size) {
            return false;
        }
        for (std::size_t j = 1; j <= extra; ++j) {
            const auto cc = static_cast<unsigned char>(s[i + j]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (cc & 0x3F);
        }
        // Smallest code for each count of continuation bytes: C0 80 decodes to 0, below 0x80, so
        // this overlong form is refused.
        static const std::uint32_t min_code[] = {0, 0x80, 0x800, 0x10000};
        if (code < min_code[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string printable_term(std::string_view term) {
    if (valid_utf8(term)) {
        return std::string(term);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char ch : term) {
        const auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped too, so that one in this output always starts an escape; byte
        // 0xFF becomes \xff.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(ch);
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace quorvex
