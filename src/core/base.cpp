#include "core/base.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/ranking.h"

namespace quorvex {

Base::Base() = default;
Base::~Base() = default;

void Base::set_tf(double, double) {}
void Base::set_model(const Corpus &, double, double) {}
void Base::save_model(const std::string &) {}
void Base::load_model(const std::string &) {}

void Base::clear_fit() {
    dl.clear();
    freq = FreqTable();
    df.clear();
    idf.clear();
    tf.clear();
    vocab.clear();
}

void Base::fit_corpus(const Corpus &corpus) {
    clear_fit();
    init(corpus);
    Base::set_idf();
}

void Base::init(const Corpus &corpus) {
    // Everything is counted into new tables and installed at the end, so a
    // failure part way leaves the model as it was; the terms interned meanwhile
    // are forgotten again.
    const std::size_t known_terms = vocab.size();
    try {
        const std::size_t n = corpus.size();
        std::vector<Count> lengths;
        lengths.reserve(n);
        FreqTableBuilder builder;
        std::vector<std::string_view> tokens;
        std::vector<TermId> ids;
        std::vector<std::pair<TermId, Count>> counts;
        Count total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            corpus.read(i, tokens);
            ids.clear();
            for (std::string_view token : tokens) {
                ids.push_back(vocab.intern(token));
            }
            total += ids.size();
            lengths.push_back(ids.size());
            // The document's count table: its distinct terms, each counted once
            // per occurrence.
            std::sort(ids.begin(), ids.end());
            counts.clear();
            for (TermId id : ids) {
                if (!counts.empty() && counts.back().first == id) {
                    ++counts.back().second;
                } else {
                    counts.emplace_back(id, 1);
                }
            }
            builder.add_document(counts);
        }
        FreqTable table = builder.build(vocab.size());
        // A term's document frequency is the length of its postings: each
        // document holding it adds 1.0 once, however often it occurs there.
        TermValues frequencies;
        for (TermId id = 0; id < table.term_span(); ++id) {
            if (table.end(id) > table.begin(id)) {
                frequencies[id] = static_cast<double>(table.end(id) - table.begin(id));
            }
        }
        doc_n = n;
        dl = std::move(lengths);
        freq = std::move(table);
        df = std::move(frequencies);
        // An empty corpus gives 0.0 / 0.0, NaN: the mean of no lengths.
        avgdl = static_cast<double>(total) / static_cast<double>(doc_n);
    } catch (...) {
        vocab.truncate(known_terms);
        throw;
    }
}

void Base::set_idf() { fill_idf(idf, df, doc_n); }

void fill_idf(TermValues &idf, const TermValues &frequencies, Count doc_n) {
    // doc_n + 1 is formed in unsigned 64-bit arithmetic before the conversion, and
    // the idf is a difference of two logarithms, not the logarithm of a quotient:
    // the two can differ in the last bit.
    const double numerator = std::log(static_cast<double>(doc_n + 1));
    frequencies.for_each([&](TermId id, double d) { idf[id] = numerator - std::log(d + 0.5); });
}

namespace {

// One query token that has a weight vector.
struct QueryTerm {
    const Column *column;
    double idf;
};
using QueryPlan = std::vector<QueryTerm>;

// Whether a token adds anything to the documents its column does not list:
// idf × fill of ±0.0 leaves every running score as it is (a score starts at
// +0.0, and a sum of two numbers is -0.0 only when both are -0.0, so a score is
// never -0.0; adding ±0.0 to anything else returns it unchanged).
bool touches_all(const QueryTerm &term) {
    return term.column->is_dense() || !(term.idf * term.column->fill() == 0.0);
}

// scores[i] = idf × w[i] + scores[i] for the documents i < n that the token
// concerns, in the same order of additions per document as a pass over all of
// them. `touch(i)` is called for every document a sparse token reaches.
template <class Touch>
void add_term(const QueryTerm &term, Count n, double *scores, Touch touch) {
    const Column &column = *term.column;
    const double idf = term.idf;
    const std::vector<double> &values = column.values();
    if (column.is_dense()) {
        for (Count i = 0; i < n; ++i) {
            scores[i] = idf * values[i] + scores[i];
        }
        return;
    }
    const std::vector<DocId> &positions = column.positions();
    if (!touches_all(term)) {
        for (std::size_t k = 0; k < positions.size() && positions[k] < n; ++k) {
            const DocId i = positions[k];
            touch(i);
            scores[i] = idf * values[k] + scores[i];
        }
        return;
    }
    const double fill = column.fill();
    std::size_t k = 0;
    for (Count i = 0; i < n; ++i) {
        const double w = (k < positions.size() && positions[k] == i) ? values[k++] : fill;
        scores[i] = idf * w + scores[i];
    }
}

// The posting lists of a sparse query for bounded ranking, when every token's
// contributions are finite and not negative, so that bounds prune soundly.
bool bounded_lists(const QueryPlan &plan, Count doc_n, std::vector<PostingList> &lists) {
    lists.clear();
    for (const QueryTerm &term : plan) {
        const Column &column = *term.column;
        const double bound = term.idf * column.max_value();
        if (!column.bounded() || !(term.idf >= 0.0) || !(bound < HUGE_VAL)) {
            return false;
        }
        const std::vector<DocId> &positions = column.positions();
        // Positions past doc_n only where a longer vector was written.
        const auto end = positions.empty() || positions.back() < doc_n
                             ? positions.end()
                             : std::lower_bound(positions.begin(), positions.end(), doc_n);
        lists.push_back({positions.data(), column.values().data(),
                         static_cast<std::size_t>(end - positions.begin()), term.idf, bound,
                         column.index().empty() ? nullptr : &column.index(), column.heaviest().data(),
                         column.heaviest().size()});
    }
    return true;
}

}  // namespace

// Resolves every query's tokens to weight vectors and idf values: checks every
// vector the queries read before anything changes, so a short hand-written
// vector raises instead of being read past its end; then reads the idf values,
// inserting 0.0 for a token that has weights but no idf.
static std::vector<QueryPlan> plan_queries(Base &model, const Corpus &queries) {
    std::vector<std::vector<TermId>> matched(queries.size());
    std::vector<std::string_view> tokens;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        queries.read(q, tokens);
        for (std::string_view token : tokens) {
            const TermId id = model.vocab.find(token);
            const Column *column = id == Vocabulary::none ? nullptr : model.tf.find(id);
            if (column == nullptr) {
                continue;
            }
            if (column->size() < model.doc_n) {
                throw std::out_of_range("Weight vector of term '" + printable_term(token) + "' holds " +
                                        std::to_string(column->size()) + " values, fewer than doc_n (" +
                                        std::to_string(model.doc_n) + ")");
            }
            matched[q].push_back(id);
        }
    }
    std::vector<QueryPlan> plans(queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) {
        for (TermId id : matched[q]) {
            // With no documents no weight is ever read, and no idf entry made.
            const double term_idf = model.doc_n == 0 ? 0.0 : model.idf[id];
            plans[q].push_back({model.tf.find(id), term_idf});
        }
    }
    return plans;
}

ScoreLists Base::get_scores(const Corpus &queries) {
    const std::vector<QueryPlan> plans = plan_queries(*this, queries);
    ScoreLists result;
    result.lists.reserve(plans.size());
    for (const QueryPlan &plan : plans) {
        ScoreVector scores(doc_n, 0.0);
        for (const QueryTerm &term : plan) {
            add_term(term, doc_n, scores.data(), [](DocId) {});
        }
        result.lists.push_back(std::move(scores));
    }
    return result;
}

namespace {

// The best n documents of one query and their scores; leaves `acc` all zero.
void rank_query(const QueryPlan &plan, Count doc_n, Count n, Accumulator &acc, std::vector<PostingList> &lists,
                std::vector<Count> &ranking, std::vector<double> &kept) {
    const bool dense = std::any_of(plan.begin(), plan.end(), touches_all);
    // Pruning pays while n is small beside the documents; for a larger n
    // summing everything is cheaper than the bookkeeping, but on large
    // collections (a thousand documents or more for each one kept) summing
    // everything costs the most.
    const bool prune = !dense && (n <= 256 ? n * 64 <= doc_n : n * 1024 <= doc_n);
    if (prune && bounded_lists(plan, doc_n, lists) && rank_bounded(lists, n, acc, ranking, kept)) {
        return;
    }
    // A query reaching a good part of the documents sums without keeping
    // track of them, and ranks them all.
    std::size_t postings = 0;
    for (const QueryTerm &term : plan) {
        postings += term.column->positions().size();
    }
    const bool wide = dense || postings * 4 >= doc_n;
    double *scores = acc.scores.data();
    for (const QueryTerm &term : plan) {
        if (wide) {
            add_term(term, doc_n, scores, [](DocId) {});
        } else {
            add_term(term, doc_n, scores, [&acc](DocId i) { acc.touch(i); });
        }
    }
    ranking = wide ? rank_all(scores, doc_n, n) : rank_touched(acc, doc_n, n);
    kept.clear();
    for (Count i : ranking) {
        kept.push_back(scores[i]);
    }
    if (wide) {
        std::fill(acc.scores.begin(), acc.scores.end(), 0.0);
    }
    acc.reset();
}

}  // namespace

std::vector<std::vector<Count>> Base::rank_queries(const Corpus &queries, Count n,
                                                   std::vector<ScoreVector> *kept_scores) {
    const std::vector<QueryPlan> plans = plan_queries(*this, queries);
    check_n(n, doc_n);
    std::vector<std::vector<Count>> rankings;
    rankings.reserve(plans.size());
    if (plans.empty()) {
        return rankings;
    }
    // One accumulator for all queries, all +0.0 between them: a query that
    // reaches few documents resets only those.
    if (!scratch_ || scratch_->documents() != doc_n) {
        scratch_.reset();
        scratch_ = std::make_unique<Accumulator>(doc_n);
    }
    std::vector<PostingList> lists;
    std::vector<Count> ranking;
    std::vector<double> kept;
    try {
        for (const QueryPlan &plan : plans) {
            rank_query(plan, doc_n, n, *scratch_, lists, ranking, kept);
            rankings.push_back(std::move(ranking));
            if (kept_scores != nullptr) {
                kept_scores->push_back(std::move(kept));
            }
            ranking.clear();
            kept.clear();
        }
    } catch (...) {
        // A failure part way may leave sums behind: the working space goes too.
        scratch_.reset();
        throw;
    }
    return rankings;
}

TopK Base::get_topk(const Corpus &queries, Count n) {
    TopK result;
    result.second = rank_queries(queries, n, &result.first);
    return result;
}

std::vector<std::vector<std::string>> Base::get_topk_docs(const Corpus &queries,
                                                          const std::vector<std::string> &docs, Count n) {
    return select_docs(rank_queries(queries, n, nullptr), docs);
}

void check_n(Count n, Count doc_n) {
    if (n > doc_n) {
        throw std::out_of_range("Parameter 'n' exceeds the document length.");
    }
}

void check_covers(const std::string &table, std::uint64_t size, Count doc_n) {
    if (size < doc_n) {
        throw std::out_of_range(table + " holds " + std::to_string(size) + " entries, fewer than doc_n (" +
                                std::to_string(doc_n) + ")");
    }
}

void check_docs(std::size_t docs_size, const std::vector<Count> &ranking) {
    for (Count index : ranking) {
        if (index >= docs_size) {
            throw std::out_of_range("Parameter 'docs' holds " + std::to_string(docs_size) +
                                    " documents, too few for document index " + std::to_string(index));
        }
    }
}

namespace {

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

std::string printable_term(std::string_view term) {
    if (valid_utf8(term)) {
        return std::string(term);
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
