// The analyzer: from UTF-8 text to the tokens a model indexes, as a chain of
// small stages, each with one job (Lucene's and tantivy's shape):
//
//   1. split: the maximal runs of token characters, the characters Python's
//      `re` matches with `[^\W_]` (letters and digits of every script, as
//      `str.isalnum()` defines them; no underscore, no combining mark). A
//      custom pattern replaces this stage in the binding layer (Python's `re`)
//      and hands its matches to the next stages as tokens.
//   2. CJK bigrams (optional): inside each token, every maximal run of CJK
//      characters (Han, kana, hangul) becomes its overlapping bigrams, a run
//      of one character stays itself; the other parts of the token stay
//      whole, each a token of its own.
//   3. lower-casing (optional): `str.lower` of the token, full mapping and
//      final sigma included (the token is the word final sigma looks at).
//   4. length: tokens of fewer than min_length or more than max_length code
//      points (after lower-casing) are dropped.
//   5. stopwords: tokens in the stopword set are dropped, compared as they
//      are after lower-casing.
//   6. stemming: in the binding layer (through PyStemmer), once per distinct
//      token that survived; never here.
//
// Everything here is plain C++ on UTF-8 bytes and safe to run from several
// threads at once: an Analyzer never changes after it is built.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/unicode_tables.h"
#include "core/vocabulary.h"

namespace quorvex::analysis {

enum class StopwordSet : std::uint8_t { none = 0, english = 1, custom = 2 };

// What an analyzer does, as plain data: the configuration an index file and a
// pickle keep, from which the same analyzer is built again.
struct Options {
    static constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

    bool lower = true;
    bool cjk_bigrams = true;
    std::optional<std::string> pattern;      // none: the native token characters
    StopwordSet stopword_set = StopwordSet::none;
    std::vector<std::string> stopwords;      // custom: ascending, distinct
    std::string stemmer;                     // a Snowball language name; empty: none
    std::uint64_t min_length = 1;
    std::uint64_t max_length = no_limit;

    bool operator==(const Options &other) const;
    bool operator!=(const Options &other) const { return !(*this == other); }

    // The bytes of the index file's "analyzer" section, and back. parse
    // throws std::invalid_argument for bytes it cannot read whole.
    std::string serialize() const;
    static Options parse(std::string_view bytes);
};

// The English stopwords shipped with the module, in one list.
const std::vector<std::string> &english_stopwords();

// Per-thread working space of an analysis: a token's lower-cased bytes.
struct Scratch {
    std::string lowered;
};

class Analyzer {
public:
    explicit Analyzer(Options options);

    const Options &options() const { return options_; }

    // Splits `text` into runs of token characters (stage 1), and passes every
    // token that stages 2 to 5 keep to sink(std::string_view): valid until
    // sink returns.
    template <class Sink>
    void analyze_text(std::string_view text, Scratch &scratch, Sink &&sink) const;
    // Stages 2 to 5 on one token found by a custom pattern.
    template <class Sink>
    void analyze_token(std::string_view token, Scratch &scratch, Sink &&sink) const;

private:
    // Stages 3 to 5 on one token.
    template <class Sink>
    void finish(std::string_view token, Scratch &scratch, Sink &sink) const;
    // Stage 2 on a token holding at least one CJK character.
    template <class Sink>
    void split_cjk(std::string_view token, Scratch &scratch, Sink &sink) const;

    Options options_;
    Vocabulary stopwords_;  // as a set: find() only
};

// ---------------------------------------------------------------------------
// UTF-8, as the binding layer encodes it: well formed, with lone surrogates
// encoded as three bytes (as Python's "surrogatepass" does). A byte that starts
// no sequence reads as U+FFFD, one byte long, so that nothing reads past the end.

struct Decoded {
    char32_t code;
    std::uint32_t length;
};

inline Decoded decode(const unsigned char *p, std::size_t left) {
    const unsigned char c = p[0];
    if (c < 0x80) {
        return {c, 1};
    }
    if (c >= 0xC2 && c < 0xE0 && left >= 2 && (p[1] & 0xC0) == 0x80) {
        return {static_cast<char32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
    }
    if (c >= 0xE0 && c < 0xF0 && left >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
        const char32_t code = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        if (code >= 0x800) {
            return {code, 3};
        }
    }
    if (c >= 0xF0 && c < 0xF5 && left >= 4 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
        (p[3] & 0xC0) == 0x80) {
        const char32_t code = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        if (code >= 0x10000 && code < 0x110000) {
            return {code, 4};
        }
    }
    return {0xFFFD, 1};
}

void append_utf8(std::string &out, char32_t code);

// Lower-cases `token` into `out` as str.lower does; returns its length in
// code points.
std::size_t lower_into(std::string_view token, std::string &out);

// The number of code points of `token`.
std::size_t code_points(std::string_view token);

// ---------------------------------------------------------------------------

template <class Sink>
void Analyzer::analyze_text(std::string_view text, Scratch &scratch, Sink &&sink) const {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::size_t start = 0;
    bool in_run = false;
    bool has_cjk = false;
    auto flush = [&](std::size_t end) {
        const std::string_view run(text.data() + start, end - start);
        if (has_cjk && options_.cjk_bigrams) {
            split_cjk(run, scratch, sink);
        } else {
            finish(run, scratch, sink);
        }
        in_run = false;
        has_cjk = false;
    };
    while (i < n) {
        std::uint8_t fl;
        std::size_t length;
        if (p[i] < 0x80) {
            fl = unicode::ascii_flags[p[i]];
            length = 1;
        } else {
            const Decoded d = decode(p + i, n - i);
            fl = unicode::flags(d.code);
            length = d.length;
        }
        if (fl & unicode::token) {
            if (!in_run) {
                in_run = true;
                start = i;
            }
            has_cjk |= (fl & unicode::cjk) != 0;
        } else if (in_run) {
            flush(i);
        }
        i += length;
    }
    if (in_run) {
        flush(n);
    }
}

template <class Sink>
void Analyzer::analyze_token(std::string_view token, Scratch &scratch, Sink &&sink) const {
    if (options_.cjk_bigrams) {
        const auto *p = reinterpret_cast<const unsigned char *>(token.data());
        for (std::size_t i = 0; i < token.size();) {
            const Decoded d = decode(p + i, token.size() - i);
            if (unicode::flags(d.code) & unicode::cjk) {
                split_cjk(token, scratch, sink);
                return;
            }
            i += d.length;
        }
    }
    finish(token, scratch, sink);
}

template <class Sink>
void Analyzer::split_cjk(std::string_view token, Scratch &scratch, Sink &sink) const {
    const auto *p = reinterpret_cast<const unsigned char *>(token.data());
    const std::size_t n = token.size();
    // Walks the token's parts: a run of CJK characters gives its bigrams (the
    // bytes from one character's start to the end of the next), or the one
    // character; any other part is one token.
    std::size_t part = 0;
    bool part_cjk = false;
    std::size_t previous = 0;   // the start of the CJK character before this one
    std::size_t cjk_chars = 0;  // characters of the current CJK run so far
    auto close = [&](std::size_t end) {
        if (end == part) {
            return;
        }
        if (!part_cjk) {
            finish(token.substr(part, end - part), scratch, sink);
        } else if (cjk_chars == 1) {
            finish(token.substr(part, end - part), scratch, sink);
        }
    };
    for (std::size_t i = 0; i < n;) {
        const Decoded d = decode(p + i, n - i);
        const bool cjk = (unicode::flags(d.code) & unicode::cjk) != 0;
        if (cjk != part_cjk || i == 0) {
            close(i);
            part = i;
            part_cjk = cjk;
            cjk_chars = 0;
        }
        if (cjk) {
            if (cjk_chars > 0) {
                finish(token.substr(previous, i + d.length - previous), scratch, sink);
            }
            previous = i;
            ++cjk_chars;
        }
        i += d.length;
    }
    close(n);
}

template <class Sink>
void Analyzer::finish(std::string_view token, Scratch &scratch, Sink &sink) const {
    std::size_t length;
    std::string_view kept = token;
    if (options_.lower) {
        length = lower_into(token, scratch.lowered);
        kept = scratch.lowered;
    } else {
        length = code_points(token);
    }
    if (length < options_.min_length || length > options_.max_length) {
        return;
    }
    if (stopwords_.size() > 0 && stopwords_.find(kept) != Vocabulary::none) {
        return;
    }
    sink(kept);
}

}  // namespace quorvex::analysis
