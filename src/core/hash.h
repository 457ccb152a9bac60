// XXH64, the 64-bit hash of the xxHash family (seed 0): the checksum of
// index-file sections, a published function any reader can recompute; and
// term_hash, the vocabulary's own hash, fixed rather than std::hash, so that a
// vocabulary written to a file by one build is found by another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvex {

namespace xxh64_detail {

constexpr std::uint64_t p1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t p2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t p3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t p4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t p5 = 0x27D4EB2F165667C5ULL;

inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
// Little-endian loads, whatever the host: the value must be the same everywhere.
inline std::uint64_t read64(const unsigned char *p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}
inline std::uint64_t read32(const unsigned char *p) {
    return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 | std::uint64_t{p[3]} << 24;
}
inline std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
    acc += input * p2;
    acc = rotl(acc, 31);
    return acc * p1;
}
inline std::uint64_t merge(std::uint64_t acc, std::uint64_t v) {
    acc ^= round(0, v);
    return acc * p1 + p4;
}
// The four lanes folded into one, once at least 32 bytes went through them.
inline std::uint64_t converge(std::uint64_t v1, std::uint64_t v2, std::uint64_t v3, std::uint64_t v4) {
    std::uint64_t h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = merge(h, v1);
    h = merge(h, v2);
    h = merge(h, v3);
    return merge(h, v4);
}
// The bytes [p, end) left after the lanes (fewer than 32), then the final
// avalanche.
inline std::uint64_t finish(std::uint64_t h, const unsigned char *p, const unsigned char *end) {
    for (; p + 8 <= end; p += 8) {
        h ^= round(0, read64(p));
        h = rotl(h, 27) * p1 + p4;
    }
    if (p + 4 <= end) {
        h ^= read32(p) * p1;
        h = rotl(h, 23) * p2 + p3;
        p += 4;
    }
    for (; p < end; ++p) {
        h ^= *p * p5;
        h = rotl(h, 11) * p1;
    }
    h ^= h >> 33;
    h *= p2;
    h ^= h >> 29;
    h *= p3;
    h ^= h >> 32;
    return h;
}

}  // namespace xxh64_detail

inline std::uint64_t xxh64(const void *data, std::size_t size, std::uint64_t seed = 0) {
    using namespace xxh64_detail;
    const auto *p = static_cast<const unsigned char *>(data);
    const unsigned char *const end = p + size;
    std::uint64_t h;
    if (size >= 32) {
        std::uint64_t v1 = seed + p1 + p2, v2 = seed + p2, v3 = seed, v4 = seed - p1;
        const unsigned char *const limit = end - 32;
        do {
            v1 = round(v1, read64(p));
            v2 = round(v2, read64(p + 8));
            v3 = round(v3, read64(p + 16));
            v4 = round(v4, read64(p + 24));
            p += 32;
        } while (p <= limit);
        h = converge(v1, v2, v3, v4);
    } else {
        h = seed + p5;
    }
    h += static_cast<std::uint64_t>(size);
    return finish(h, p, end);
}

// The hash of a term in the vocabulary: a few multiplications for the short
// strings that terms are (XXH64's tail costs a multiplication per byte). It is
// fixed, as the vocabulary's table is stored in index files: eight bytes at a
// time, read little-endian, the last piece padded with zeros, each folded in
// with a 128-bit multiply; the length goes in first.
inline std::uint64_t term_hash(const void *data, std::size_t size) {
    const auto *p = static_cast<const unsigned char *>(data);
    auto fold = [](std::uint64_t a, std::uint64_t b) {
        const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    };
    std::uint64_t h = fold(size ^ 0x9E3779B97F4A7C15ULL, 0xA0761D6478BD642FULL);
    for (; size >= 8; p += 8, size -= 8) {
        h = fold(h ^ xxh64_detail::read64(p), 0xE7037ED1A0B428DBULL);
    }
    // The last size (< 8) bytes, little-endian, zero above them: from two
    // loads that may overlap (their common bytes are the same), not a loop
    // over them, whose length varies from term to term.
    std::uint64_t tail = 0;
    if (size >= 4) {
        tail = xxh64_detail::read32(p) | xxh64_detail::read32(p + size - 4) << (8 * (size - 4));
    } else if (size > 0) {
        tail = std::uint64_t{p[0]} | std::uint64_t{p[size / 2]} << (8 * (size / 2)) |
               std::uint64_t{p[size - 1]} << (8 * (size - 1));
    }
    return fold(h ^ tail, 0x8EBC6AF09C88C6E3ULL) * 0x589965CC75374CC3ULL;
}

}  // namespace quorvex

namespace quorvex {

// XXH64 over data given in pieces: the same value as xxh64() of their
// concatenation.
class Xxh64Stream {
public:
    void update(const void *data, std::size_t size) {
        using namespace xxh64_detail;
        const auto *p = static_cast<const unsigned char *>(data);
        total_ += size;
        if (buffered_ + size < 32) {
            std::memcpy(buffer_ + buffered_, p, size);
            buffered_ += size;
            return;
        }
        if (buffered_ > 0) {
            const std::size_t fill = 32 - buffered_;
            std::memcpy(buffer_ + buffered_, p, fill);
            consume(buffer_);
            p += fill;
            size -= fill;
            buffered_ = 0;
        }
        for (; size >= 32; p += 32, size -= 32) {
            consume(p);
        }
        std::memcpy(buffer_, p, size);
        buffered_ = size;
    }

    std::uint64_t digest() const {
        using namespace xxh64_detail;
        std::uint64_t h;
        if (total_ >= 32) {
            h = converge(v1_, v2_, v3_, v4_);
        } else {
            h = p5;
        }
        h += total_;
        return finish(h, buffer_, buffer_ + buffered_);
    }

private:
    void consume(const unsigned char *p) {
        using namespace xxh64_detail;
        v1_ = round(v1_, read64(p));
        v2_ = round(v2_, read64(p + 8));
        v3_ = round(v3_, read64(p + 16));
        v4_ = round(v4_, read64(p + 24));
    }

    std::uint64_t v1_ = xxh64_detail::p1 + xxh64_detail::p2;
    std::uint64_t v2_ = xxh64_detail::p2;
    std::uint64_t v3_ = 0;
    std::uint64_t v4_ = 0 - xxh64_detail::p1;
    unsigned char buffer_[32] = {};
    std::size_t buffered_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace quorvex
