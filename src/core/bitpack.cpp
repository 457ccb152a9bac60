#include "core/bitpack.h"

#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvex::bitpack {

namespace {

// The width a compile-time constant: every shift and offset folds, and the
// 32 steps unroll.
template <unsigned W>
void unpack_vertical_w(const std::uint8_t *p, std::uint32_t *out) {
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi32(W == 32 ? -1 : static_cast<int>((1u << W) - 1));
#pragma GCC unroll 32
    for (std::size_t i = 0; i < vertical_values / 4; ++i) {
        const std::size_t bit = i * W;
        const std::size_t word = bit >> 5;
        const unsigned shift = static_cast<unsigned>(bit & 31);
        __m128i v = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * word)),
                                   static_cast<int>(shift));
        if (shift + W > 32) {
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * (word + 1)));
            v = _mm_or_si128(v, _mm_slli_epi32(next, static_cast<int>(32 - shift)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * i), _mm_and_si128(v, mask));
    }
#else
    for (std::size_t j = 0; j < vertical_values; ++j) {
        out[j] = unpack_one_vertical(p, j, W);
    }
#endif
}

// The packing the unpacker above reads, a vector of four lanes at a time:
// each 16-byte word is written once, whole, as it fills.
template <unsigned W>
void pack_vertical_w(const std::uint32_t *values, std::uint8_t *p) {
#if defined(__SSE2__)
    __m128i word = _mm_setzero_si128();
#pragma GCC unroll 32
    for (std::size_t i = 0; i < vertical_values / 4; ++i) {
        const std::size_t bit = i * W;
        const unsigned shift = static_cast<unsigned>(bit & 31);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(values + 4 * i));
        word = shift == 0 ? v : _mm_or_si128(word, _mm_slli_epi32(v, static_cast<int>(shift)));
        if (shift + W >= 32) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16 * (bit >> 5)), word);
            word = shift + W > 32 ? _mm_srli_epi32(v, static_cast<int>(32 - shift)) : _mm_setzero_si128();
        }
    }
#else
    pack_vertical_to(p, values, W);
#endif
}

using Packer = void (*)(const std::uint32_t *, std::uint8_t *);

template <std::size_t... W>
constexpr std::array<Packer, sizeof...(W)> packers(std::index_sequence<W...>) {
    return {&pack_vertical_w<static_cast<unsigned>(W + 1)>...};
}

constexpr std::array<Packer, 32> vertical_packers = packers(std::make_index_sequence<32>());

using Unpacker = void (*)(const std::uint8_t *, std::uint32_t *);

template <std::size_t... W>
constexpr std::array<Unpacker, sizeof...(W)> unpackers(std::index_sequence<W...>) {
    return {&unpack_vertical_w<static_cast<unsigned>(W + 1)>...};
}

constexpr std::array<Unpacker, 32> vertical_unpackers = unpackers(std::make_index_sequence<32>());

}  // namespace

void unpack_vertical(const std::uint8_t *p, unsigned w, std::uint32_t *out) { vertical_unpackers[w - 1](p, out); }

std::size_t pack_vertical(const std::uint32_t *values, unsigned w, std::uint8_t *p) {
    vertical_packers[w - 1](values, p);
    return 16 * std::size_t{w};
}

std::uint64_t gaps_to_docs(const std::uint32_t *in, unsigned w, std::uint64_t first, std::uint32_t *out) {
#if defined(__SSE2__)
    // Gaps of w bits cannot carry the documents past 2^32 from here: the
    // end is known without summing them apart.
    const bool may_wrap = first + (std::uint64_t{vertical_values} << w) > (std::uint64_t{1} << 32);
    // Four at a time: each document is one past the previous plus its gap,
    // a prefix sum of (gap + 1) within the vector, then the running base.
    // In 32 bits: a block's documents lie below 2^32; the 64-bit end below is
    // what the caller checks.
    const __m128i ones = _mm_set1_epi32(1);
    __m128i base = _mm_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(first) - 1));
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < vertical_values; i += 4) {
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        __m128i x = _mm_add_epi32(g, ones);
        x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi32(x, base);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), x);
        base = _mm_shuffle_epi32(x, 0xFF);
        if (may_wrap) {
            total += std::uint64_t{in[i]} + in[i + 1] + in[i + 2] + in[i + 3];
        }
    }
    if (!may_wrap) {
        return std::uint64_t{out[vertical_values - 1]} + 1;
    }
    // The exact end, in 64 bits, tells a block that wrapped around 2^32.
    return first + total + vertical_values;
#else
    (void)w;
    std::uint64_t d = first;
    for (std::size_t j = 0; j < vertical_values; ++j) {
        d += in[j];
        out[j] = static_cast<std::uint32_t>(d);
        ++d;
    }
    return d;
#endif
}

}  // namespace quorvex::bitpack
