// Fixed-width bit packing: n unsigned values of w bits each (0 <= w <= 64),
// back to back from the lowest bit of the first byte, little-endian. A block of
// postings stores its document gaps and its counts this way, each at the width
// of its own largest value, so a block of consecutive documents, or of counts
// that are all one, costs no bits at all.
//
// Reads are 8-byte loads at any byte: the array read must have at least
// `read_padding` bytes after the last packed byte, which every packed array of
// the index keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvex::bitpack {

constexpr std::size_t read_padding = 8;

// Bytes that n values of w bits take.
constexpr std::uint64_t packed_bytes(std::uint64_t n, unsigned w) { return (n * w + 7) / 8; }

// The bits needed for v: 0 for 0, 64 for values of the top bit.
inline unsigned width_of(std::uint64_t v) { return v == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(v)); }

inline std::uint64_t load64(const std::uint8_t *p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// Writes the values at p, packed_bytes(n, w) bytes (zero bits past the last
// value, to a whole byte); returns that number.
template <class T>
std::size_t pack_to(std::uint8_t *p, const T *values, std::size_t n, unsigned w) {
    const std::size_t bytes = static_cast<std::size_t>(packed_bytes(n, w));
    if (w == 0) {
        return 0;
    }
    if (w <= 32) {
        // Whole 32-bit words as they fill, then the bytes of the last one.
        std::uint64_t word = 0;
        unsigned filled = 0;
        for (std::size_t i = 0; i < n; ++i) {
            word |= static_cast<std::uint64_t>(values[i]) << filled;
            filled += w;
            if (filled >= 32) {
                const auto low = static_cast<std::uint32_t>(word);
                std::memcpy(p, &low, 4);
                p += 4;
                word >>= 32;
                filled -= 32;
            }
        }
        for (; filled > 0; filled = filled > 8 ? filled - 8 : 0) {
            *p++ = static_cast<std::uint8_t>(word);
            word >>= 8;
        }
        return bytes;
    }
    std::memset(p, 0, bytes);
    std::uint64_t bit = 0;
    for (std::size_t i = 0; i < n; ++i, bit += w) {
        std::uint64_t v = static_cast<std::uint64_t>(values[i]);
        // Byte by byte: counts this wide are rare.
        std::uint64_t b = bit;
        unsigned left = w;
        while (left > 0) {
            const unsigned shift = static_cast<unsigned>(b & 7);
            const unsigned take = left < 8 - shift ? left : 8 - shift;
            p[b >> 3] |= static_cast<std::uint8_t>((v & ((1u << take) - 1)) << shift);
            v >>= take;
            b += take;
            left -= take;
        }
    }
    return bytes;
}

// out[i] = the i-th value of w bits at p, for i < n. Widths up to 56 take one
// load per value; wider ones (only counts can be that large) two.
template <class T>
void unpack(const std::uint8_t *p, std::size_t n, unsigned w, T *out) {
    if (w == 0) {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = 0;
        }
        return;
    }
    if (w <= 56) {
        const std::uint64_t mask = (std::uint64_t{1} << w) - 1;
        std::uint64_t bit = 0;
        for (std::size_t i = 0; i < n; ++i, bit += w) {
            out[i] = static_cast<T>((load64(p + (bit >> 3)) >> (bit & 7)) & mask);
        }
        return;
    }
    const std::uint64_t mask = w == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << w) - 1;
    std::uint64_t bit = 0;
    for (std::size_t i = 0; i < n; ++i, bit += w) {
        const unsigned shift = static_cast<unsigned>(bit & 7);
        std::uint64_t v = load64(p + (bit >> 3)) >> shift;
        if (shift != 0) {
            v |= static_cast<std::uint64_t>(p[(bit >> 3) + 8]) << (64 - shift);
        }
        out[i] = static_cast<T>(v & mask);
    }
}

// Full blocks of 128 values of up to 32 bits use a vertical layout instead,
// which four-lane vector instructions decode a vector at a time: lane L
// (0..3) holds values L, L + 4, L + 8, ..., back to back from its lowest bit,
// in w 32-bit words; the block's k-th 16 bytes are the four lanes' k-th words.
// The size is the same as the plain layout's, 16·w bytes.
constexpr std::size_t vertical_values = 128;

inline std::uint32_t load32(const std::uint8_t *p) {
    std::uint32_t x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// Writes 128 values of w bits (1..32) at p in the vertical layout, 16·w
// bytes; returns that number.
template <class T>
std::size_t pack_vertical_to(std::uint8_t *p, const T *values, unsigned w) {
    // Each lane's 32 values fill exactly w words, written whole as they fill.
    for (std::size_t lane = 0; lane < 4; ++lane) {
        std::uint64_t word = 0;
        unsigned filled = 0;
        std::size_t next = 0;
        for (std::size_t i = 0; i < vertical_values / 4; ++i) {
            word |= static_cast<std::uint64_t>(values[4 * i + lane]) << filled;
            filled += w;
            if (filled >= 32) {
                const auto low = static_cast<std::uint32_t>(word);
                std::memcpy(p + 16 * next + 4 * lane, &low, 4);
                ++next;
                word >>= 32;
                filled -= 32;
            }
        }
    }
    return 16 * std::size_t{w};
}

// The j-th of the 128 values of w bits (1..32) in the vertical layout.
inline std::uint32_t unpack_one_vertical(const std::uint8_t *p, std::size_t j, unsigned w) {
    const std::size_t lane = j & 3;
    const std::size_t bit = (j >> 2) * w;
    const std::size_t word = bit >> 5;
    const unsigned shift = static_cast<unsigned>(bit & 31);
    std::uint64_t v = load32(p + 16 * word + 4 * lane) >> shift;
    if (shift + w > 32) {
        v |= std::uint64_t{load32(p + 16 * (word + 1) + 4 * lane)} << (32 - shift);
    }
    return static_cast<std::uint32_t>(w == 32 ? v : v & ((std::uint64_t{1} << w) - 1));
}

// pack_vertical_to() for 32-bit values, a vector at a time; returns 16·w.
std::size_t pack_vertical(const std::uint32_t *values, unsigned w, std::uint8_t *p);

// Decodes 128 values of w bits (1..32) in the vertical layout.
void unpack_vertical(const std::uint8_t *p, unsigned w, std::uint32_t *out);

// out[j] = first + j + in[0] + ... + in[j] for j < 128: documents from their
// gaps. Returns one past the last document, in 64 bits.
// The gaps are of w bits.
std::uint64_t gaps_to_docs(const std::uint32_t *in, unsigned w, std::uint64_t first, std::uint32_t *out);

// The i-th value of w bits at p.
inline std::uint64_t unpack_one(const std::uint8_t *p, std::size_t i, unsigned w) {
    if (w == 0) {
        return 0;
    }
    const std::uint64_t bit = std::uint64_t{i} * w;
    const unsigned shift = static_cast<unsigned>(bit & 7);
    std::uint64_t v = load64(p + (bit >> 3)) >> shift;
    if (w + shift > 64) {
        v |= static_cast<std::uint64_t>(p[(bit >> 3) + 8]) << (64 - shift);
    }
    return w == 64 ? v : v & ((std::uint64_t{1} << w) - 1);
}

}  // namespace quorvex::bitpack
