/*
 * Turns token bytes into lower-cased UTF-8 with its length in code points, builds an analyzer's
 * stopword set, and converts its options to bytes and back. The text helpers step through tokens
 * with decode, which always advances by at least one byte, so malformed input still ends.
 * Lower-casing reports the length after mapping, because that is what the length limits are
 * checked against. Serializing and parsing share one fixed field order without tags, so a change
 * to either must be made in both, along with the section version.
 */
#include "analysis/analyzer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvex::analysis {

// Inverse of decode for code points up to 0x10FFFF, lone surrogates included, which take the
// three-byte form. For example 0x3C3 gives 0xCF (0xC0 | 15) and then 0x83 (0x80 | 3).
void append_utf8(std::string &out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::size_t code_points(std::string_view token) {
    const auto *p = reinterpret_cast<const unsigned char *>(token.data());
    std::size_t count = 0;
    for (std::size_t i = 0; i < token.size(); ++count) {
        // A malformed byte counts as one code point, as it does in lower_into, so the length
        // limits treat it alike with lower-casing on or off.
        i += p[i] < 0x80 ? 1 : decode(p + i, token.size() - i).length;
    }
    return count;
}

namespace {

constexpr char32_t capital_sigma = 0x3A3;

// Needs left to be at least 1, since decode reads the first byte unconditionally. The length is
// handed back so that callers can step without decoding again.
std::uint8_t flags_at(const unsigned char *p, std::size_t left, std::uint32_t *length) {
    const Decoded d = decode(p, left);
    *length = d.length;
    return d.code < 0x80 ? unicode::ascii_flags[d.code] : unicode::flags(d.code);
}

// The start of the code point that ends just before `end` (the bytes are
// UTF-8 from `first`).
std::size_t previous_start(const unsigned char *p, std::size_t end) {
    // end must be above 0, or this wraps. The walk back covers at most four bytes, the longest
    // UTF-8 sequence.
    std::size_t i = end - 1;
    while (i > 0 && (p[i] & 0xC0) == 0x80 && end - i < 4) {
        --i;
    }
    // A lone continuation byte decodes as one byte of its own.
    return decode(p + i, end - i).length == end - i ? i : end - 1;
}

// Whether the capital sigma at [at, at + 2) is final, as str.lower decides:
// a cased character before it (case-ignorable ones skipped), and none after.
bool final_sigma(const unsigned char *p, std::size_t n, std::size_t at) {
    std::uint32_t length;
    bool cased_before = false;
    // Walks backwards to the nearest character that is not case-ignorable, which alone decides. If
    // there is none, the sigma is not final: a token that is just a capital sigma gives 0x3C3,
    // while one directly after a cased letter at the token's end gives 0x3C2.
    for (std::size_t end = at; end > 0;) {
        const std::size_t start = previous_start(p, end);
        const std::uint8_t fl = flags_at(p + start, end - start, &length);
        if (!(fl & unicode::case_ignorable)) {
            cased_before = (fl & unicode::cased) != 0;
            break;
        }
        end = start;
    }
    if (!cased_before) {
        return false;
    }
    // The capital sigma takes two bytes, hence at + 2. flags_at sets length in the body before the
    // loop's increment uses it.
    for (std::size_t i = at + 2; i < n; i += length) {
        const std::uint8_t fl = flags_at(p + i, n - i, &length);
        if (!(fl & unicode::case_ignorable)) {
            return !(fl & unicode::cased);
        }
    }
    return true;
}

// The binary search relies on lower_pairs being ascending by from. A code point without a pair
// comes back unchanged.
char32_t lower_of(char32_t code) {
    const unicode::LowerPair *first = unicode::lower_pairs;
    const unicode::LowerPair *last = first + unicode::lower_pair_count;
    const unicode::LowerPair *it =
        std::lower_bound(first, last, code, [](const unicode::LowerPair &pair, char32_t c) { return pair.from < c; });
    return it != last && it->from == code ? it->to : code;
}

}  // namespace

// token must not view out's own bytes, as out is cleared before token is read. Reusing one string
// across calls keeps its capacity.
std::size_t lower_into(std::string_view token, std::string &out) {
    out.clear();
    const auto *p = reinterpret_cast<const unsigned char *>(token.data());
    const std::size_t n = token.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++count) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++i;
            continue;
        }
        const Decoded d = decode(p + i, n - i);
        if (!(unicode::flags(d.code) & unicode::has_lower)) {
            // Copies the source bytes instead of encoding d.code, so a malformed byte stays as it
            // was and does not become the three bytes of U+FFFD.
            out.append(token.data() + i, d.length);
        } else if (d.code == capital_sigma) {
            append_utf8(out, final_sigma(p, n, i) ? 0x3C2 : 0x3C3);
        } else if (d.code == unicode::two_char_lower_from) {
            append_utf8(out, unicode::two_char_lower_to[0]);
            append_utf8(out, unicode::two_char_lower_to[1]);
            // One code point became two: this adds the second, the loop's own increment the first.
            ++count;
        } else {
            append_utf8(out, lower_of(d.code));
        }
        i += d.length;
    }
    return count;
}

// ---------------------------------------------------------------------------

Analyzer::Analyzer(Options options) : options_(std::move(options)) {
    const std::vector<std::string> *words = nullptr;
    if (options_.stopword_set == StopwordSet::english) {
        words = &english_stopwords();
    } else if (options_.stopword_set == StopwordSet::custom) {
        // Points into the member, since the constructor's parameter has already been moved from.
        words = &options_.stopwords;
    }
    if (words != nullptr) {
        for (const std::string &word : *words) {
            // Words are stored as given, without lower-casing. With lower on, a custom word
            // holding capitals such as "The" therefore matches no token.
            stopwords_.intern(word);
        }
    }
}

// An absent pattern differs from an empty one, and stopwords compare in order, so equal sets
// listed differently count as different options.
bool Options::operator==(const Options &other) const {
    return lower == other.lower && cjk_bigrams == other.cjk_bigrams && pattern == other.pattern &&
           stopword_set == other.stopword_set && stopwords == other.stopwords && stemmer == other.stemmer &&
           min_length == other.min_length && max_length == other.max_length;
}

// ---------------------------------------------------------------------------
// The "analyzer" section: a version, then the options in declaration order,
// integers as little-endian u64 and strings as their length and bytes.

namespace {

constexpr std::uint64_t section_version = 1;

// Shifting makes the bytes independent of the machine's byte order: 258 is written as 2, 1 and six
// zeros.
void put(std::string &out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

void put(std::string &out, std::string_view s) {
    put(out, s.size());
    out.append(s);
}

// Keeps at_ within bytes_ by calling need before each read. It holds only a view, so the bytes
// must outlive it.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::uint64_t number() {
        need(8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            // The cast to unsigned keeps a byte of 0x80 or more from being sign-extended over the
            // higher bits.
            v |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
        }
        at_ += 8;
        return v;
    }
    bool flag() {
        const std::uint64_t v = number();
        if (v > 1) {
            bad("a flag that is neither 0 nor 1");
        }
        return v == 1;
    }
    std::string text() {
        const std::uint64_t size = number();
        // Checked before the copy because substr would silently shorten a string that runs past
        // the end.
        need(size);
        std::string s(bytes_.substr(at_, size));
        at_ += size;
        return s;
    }
    std::uint64_t left() const { return bytes_.size() - at_; }

    [[noreturn]] static void bad(const std::string &what) {
        throw std::invalid_argument("Damaged analyzer section: " + what);
    }

private:
    void need(std::uint64_t n) const {
        // Compared by subtraction, as at_ + n could wrap for a huge damaged length and pass.
        if (n > bytes_.size() - at_) {
            bad("it ends early");
        }
    }
    std::string_view bytes_;
    std::size_t at_ = 0;
};

}  // namespace

// Default options take 80 bytes: ten numbers of 8 bytes, two of them the zero lengths of the
// pattern and the stemmer.
std::string Options::serialize() const {
    std::string out;
    put(out, section_version);
    put(out, lower ? 1 : 0);
    put(out, cjk_bigrams ? 1 : 0);
    put(out, pattern ? 1 : 0);
    // The length is written even without a pattern, which keeps the layout fixed; the flag before
    // it tells absent from empty.
    put(out, pattern ? std::string_view(*pattern) : std::string_view());
    put(out, static_cast<std::uint64_t>(stopword_set));
    // parse accepts words only with the custom set and in strictly ascending order, so the options
    // must already hold to that for a round trip.
    put(out, stopwords.size());
    for (const std::string &word : stopwords) {
        put(out, word);
    }
    put(out, stemmer);
    put(out, min_length);
    put(out, max_length);
    return out;
}

Options Options::parse(std::string_view bytes) {
    Reader in(bytes);
    const std::uint64_t version = in.number();
    // Tested before any other field is read, since the layout of the rest depends on it.
    if (version != section_version) {
        throw std::invalid_argument("The analyzer section has version " + std::to_string(version) +
                                    ", this module reads version " + std::to_string(section_version));
    }
    Options options;
    options.lower = in.flag();
    options.cjk_bigrams = in.flag();
    const bool has_pattern = in.flag();
    std::string pattern = in.text();
    if (has_pattern) {
        options.pattern = std::move(pattern);
    } else if (!pattern.empty()) {
        Reader::bad("a pattern marked absent");
    }
    const std::uint64_t set = in.number();
    // Checked while still a 64-bit number: the cast to the 8-bit enum would turn 257 into 1, a
    // valid set.
    if (set > static_cast<std::uint64_t>(StopwordSet::custom)) {
        Reader::bad("an unknown stopword set");
    }
    options.stopword_set = static_cast<StopwordSet>(set);
    const std::uint64_t words = in.number();
    // Each word takes at least its 8-byte length: a count past that is damage,
    // refused before anything is reserved for it.
    if (words > in.left() / 8 || (words > 0 && options.stopword_set != StopwordSet::custom)) {
        Reader::bad("a stopword count that does not fit");
    }
    for (std::uint64_t i = 0; i < words; ++i) {
        options.stopwords.push_back(in.text());
        // Strict comparison refuses duplicates as well as disorder: "a" followed by "a" fails.
        if (i > 0 && !(options.stopwords[i - 1] < options.stopwords[i])) {
            Reader::bad("stopwords out of order");
        }
    }
    options.stemmer = in.text();
    options.min_length = in.number();
    options.max_length = in.number();
    // Leftover bytes mean the fields were not read as they were written, so the section is refused
    // even though each field parsed.
    if (in.left() != 0) {
        Reader::bad("bytes after its end");
    }
    return options;
}

}  // namespace quorvex::analysis
