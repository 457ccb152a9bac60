#include "core/base.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace quorvex {

void Base::set_tf(double, double) {}
void Base::set_model(const Corpus &, double, double) {}
void Base::save_model(const std::string &) {}
void Base::load_model(const std::string &) {}

void Base::clear_fit() {
    dl.clear();
    freq.clear();
    df.clear();
    idf.clear();
    tf.clear();
}

void Base::fit_corpus(const Corpus &corpus) {
    clear_fit();
    init(corpus);
    Base::set_idf();
}

void Base::init(const Corpus &corpus) {
    dl.clear();
    freq.clear();
    df.clear();
    doc_n = corpus.size();
    dl.reserve(corpus.size());
    freq.reserve(corpus.size());
    Count total = 0;
    for (const Document &doc : corpus) {
        total += doc.size();
        dl.push_back(doc.size());
        TermCounts counts;
        for (const Term &token : doc) {
            ++counts[token];
        }
        // The keys of the count table are the document's distinct terms: each adds
        // one document to df, however often it occurs.
        for (const auto &entry : counts) {
            df[entry.first] += 1.0;
        }
        freq.push_back(std::move(counts));
    }
    // An empty corpus gives 0.0 / 0.0, NaN: the mean of no lengths.
    avgdl = static_cast<double>(total) / static_cast<double>(doc_n);
}

void Base::set_idf() { fill_idf(idf, df, doc_n); }

void fill_idf(TermValues &idf, const TermValues &frequencies, Count doc_n) {
    // doc_n + 1 is formed in unsigned 64-bit arithmetic before the conversion, and
    // the idf is a difference of two logarithms, not the logarithm of a quotient:
    // the two can differ in the last bit.
    const double numerator = std::log(static_cast<double>(doc_n + 1));
    for (const auto &entry : frequencies) {
        idf[entry.first] = numerator - std::log(entry.second + 0.5);
    }
}

std::vector<ScoreVector> Base::get_scores(const Corpus &queries) {
    // Check every weight vector a query will read before anything changes, so a
    // short hand-written vector raises instead of reading past its end.
    for (const Document &query : queries) {
        for (const Term &token : query) {
            auto it = tf.find(token);
            if (it != tf.end() && it->second.size() < doc_n) {
                throw std::out_of_range("Weight vector of term '" + printable_term(token) +
                                        "' holds " + std::to_string(it->second.size()) +
                                        " values, fewer than doc_n (" + std::to_string(doc_n) +
                                        ")");
            }
        }
    }
    std::vector<ScoreVector> result;
    result.reserve(queries.size());
    for (const Document &query : queries) {
        ScoreVector scores(doc_n, 0.0);
        for (const Term &token : query) {
            auto it = tf.find(token);
            if (it == tf.end() || doc_n == 0) {
                continue;
            }
            // A term with weights but no idf scores 0.0 and gains an idf entry of 0.0.
            const double term_idf = idf[token];
            const WeightVector &weights = it->second;
            for (Count i = 0; i < doc_n; ++i) {
                scores[i] = term_idf * weights[i] + scores[i];
            }
        }
        result.push_back(std::move(scores));
    }
    return result;
}

void check_n(Count n, Count doc_n) {
    if (n > doc_n) {
        throw std::out_of_range("Parameter 'n' exceeds the document length.");
    }
}

void check_docs(std::size_t docs_size, const std::vector<Count> &ranking) {
    for (Count index : ranking) {
        if (index >= docs_size) {
            throw std::out_of_range("Parameter 'docs' holds " + std::to_string(docs_size) +
                                    " documents, too few for document index " +
                                    std::to_string(index));
        }
    }
}

std::vector<Count> rank_indices(const ScoreVector &scores, Count n) {
    std::vector<Count> order(scores.size());
    std::iota(order.begin(), order.end(), Count{0});
    // A strict total order: NaN compares false with everything under `>`, which
    // would make the plain comparison no strict weak order (undefined behaviour
    // inside a sort). NaN scores therefore rank after every number, and equal
    // scores (NaN with NaN, -0.0 with +0.0) by ascending index, so the answer
    // for n is always the first n entries of the full ranking.
    auto better = [&scores](Count a, Count b) {
        const double sa = scores[a];
        const double sb = scores[b];
        const bool nan_a = std::isnan(sa);
        const bool nan_b = std::isnan(sb);
        if (nan_a != nan_b) {
            return nan_b;
        }
        if (!nan_a && sa != sb) {
            return sa > sb;
        }
        return a < b;
    };
    const auto keep = static_cast<std::ptrdiff_t>(n);
    std::partial_sort(order.begin(), order.begin() + keep, order.end(), better);
    order.resize(n);
    return order;
}

std::vector<std::vector<Count>> Base::rank_queries(const Corpus &queries, Count n,
                                                   std::vector<ScoreVector> *scores_out) {
    std::vector<ScoreVector> scores = get_scores(queries);
    check_n(n, doc_n);
    std::vector<std::vector<Count>> rankings;
    rankings.reserve(scores.size());
    for (const ScoreVector &s : scores) {
        rankings.push_back(rank_indices(s, n));
    }
    if (scores_out != nullptr) {
        *scores_out = std::move(scores);
    }
    return rankings;
}

TopK Base::get_topk(const Corpus &queries, Count n) {
    std::vector<ScoreVector> scores;
    TopK result;
    result.second = rank_queries(queries, n, &scores);
    result.first.reserve(scores.size());
    for (std::size_t q = 0; q < scores.size(); ++q) {
        std::vector<double> kept;
        kept.reserve(result.second[q].size());
        for (Count index : result.second[q]) {
            kept.push_back(scores[q][index]);
        }
        result.first.push_back(std::move(kept));
    }
    return result;
}

std::vector<std::vector<std::string>> Base::get_topk_docs(const Corpus &queries,
                                                          const std::vector<std::string> &docs,
                                                          Count n) {
    return select_docs(rank_queries(queries, n, nullptr), docs);
}

namespace {

bool valid_utf8(const std::string &s) {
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
        static const std::uint32_t min_code[] = {0, 0x80, 0x800, 0x10000};
        if (code < min_code[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::string printable_term(const Term &term) {
    if (valid_utf8(term)) {
        return term;
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char ch : term) {
        const auto c = static_cast<unsigned char>(ch);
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
