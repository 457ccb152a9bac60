#include "index/postings_sections.h"

#include <string>
#include <vector>

namespace quorvex::index {

void add_postings(const std::string &name, const FreqTable &table, IndexWriter &writer) {
    // A mapped table is checked where it is first read, and a save copies
    // bytes nothing may have read yet: check them all now, or the save would
    // write a file that no load takes.
    table.check_blocks();
    writer.add_owned(name + ".documents", Kind::u64, std::vector<std::uint64_t>{table.documents()});
    // A fitted table's terms are the ids 0, 1, 2, ...: a mark says so.
    const Array<TermId> &terms = table.term_ids();
    const TermId *ids = terms.data();
    bool identity = true;
    for (std::size_t t = 0; t < terms.size() && identity; ++t) {
        identity = ids[t] == t;
    }
    writer.add_owned(name + ".identity", Kind::u64, std::vector<std::uint64_t>{identity ? 1u : 0u});
    writer.add(name + ".terms", Kind::u32, identity ? nullptr : ids, identity ? 0 : terms.size());
    // The offsets in their width in memory (64 bits before version 5).
    writer.add(name + ".offsets", table.offsets());
    writer.add(name + ".block_last", Kind::u32, table.block_lasts().data(), table.block_lasts().size());
    writer.add(name + ".block_at", table.block_at());
    writer.add(name + ".data", Kind::u8, table.data().data(), table.data().size());
}

namespace {

// Where each term's blocks start: a term has as many blocks as its postings
// need, in term order, so the file need not say.
Offsets blocks_of_terms(const Offsets &offsets, const std::string &name) {
    std::vector<std::uint64_t> starts(offsets.size(), 0);
    offsets.visit([&](const auto *at) {
        for (std::size_t t = 0; t + 1 < starts.size(); ++t) {
            if (at[t + 1] < at[t]) {
                damaged("postings '" + name + "' whose offsets fall at term " + std::to_string(t));
            }
            const std::uint64_t postings = at[t + 1] - at[t];
            starts[t + 1] = starts[t] + postings / posting_block + (postings % posting_block != 0 ? 1 : 0);
        }
    });
    return Offsets(std::move(starts));
}

// A table of offsets: 64 bits before version 5, the width it was written in
// since.
Offsets read_offsets(const IndexImage &image, const std::string &name) {
    Offsets out;
    if (image.version() >= 5) {
        image.read(name, out);
    } else {
        out = Offsets(image.array<std::uint64_t>(name, Kind::u64));
    }
    return out;
}

}  // namespace

FreqTable read_postings(const Reading &r, const std::string &name) {
    const IndexImage &image = r.image;
    const std::uint64_t documents = one_u64(image, name + ".documents");
    if (documents > r.count_limit) {
        damaged("postings '" + name + "' claim " + std::to_string(documents) + " documents, more than a file of " +
                std::to_string(image.file_size()) + " bytes holds");
    }
    Offsets offsets = read_offsets(image, name + ".offsets");
    const std::uint64_t identity = one_u64(image, name + ".identity");
    Array<TermId> terms = image.array<TermId>(name + ".terms", Kind::u32);
    if (identity > 1 || offsets.empty() || (identity == 1 && !terms.empty())) {
        damaged("postings '" + name + "' without their terms");
    }
    if (identity == 1) {
        // Ids 0, 1, 2, ...: as many as the offsets say, which the vocabulary
        // bounds.
        if (offsets.size() - 1 > r.vocabulary) {
            damaged("postings '" + name + "' name term " + std::to_string(offsets.size() - 2) +
                    " of a vocabulary of " + std::to_string(r.vocabulary));
        }
        std::vector<TermId> ids(offsets.size() - 1);
        for (std::size_t t = 0; t < ids.size(); ++t) {
            ids[t] = static_cast<TermId>(t);
        }
        terms = Array<TermId>(std::move(ids));
    } else {
        check_terms(terms, r.vocabulary, "postings '" + name + "'");
    }
    Offsets term_blocks = blocks_of_terms(offsets, name);
    FreqTable table(documents, std::move(terms), std::move(offsets), std::move(term_blocks),
                    image.array<DocId>(name + ".block_last", Kind::u32),
                    read_offsets(image, name + ".block_at"),
                    image.array<std::uint8_t>(name + ".data", Kind::u8), false);
    table.terms_known_in_order();
    if (r.complete) {
        checked_as_file("postings '" + name + "'", [&] { table.check_blocks(); });
    }
    return table;
}

FreqTable read_legacy_postings(const Reading &r, const std::string &name) {
    const IndexImage &image = r.image;
    const std::uint64_t documents = one_u64(image, name + ".documents");
    const Array<TermId> terms = image.array<TermId>(name + ".terms", Kind::u32);
    const Array<std::uint64_t> offsets = image.array<std::uint64_t>(name + ".offsets", Kind::u64);
    const Array<DocId> docs = image.array<DocId>(name + ".docs", Kind::u32);
    const Array<std::uint8_t> counts = image.array<std::uint8_t>(name + ".counts", Kind::u8);
    struct Escape {
        std::uint64_t at;
        std::uint64_t count;
    };
    const Array<Escape> escapes = image.array<Escape>(name + ".escapes", Kind::pair_u64);
    constexpr std::uint8_t escape = 0xFF;
    if (offsets.empty()) {
        // Never filled (BM25F's own postings are per field).
        if (!terms.empty() || !docs.empty() || !counts.empty() || !escapes.empty() || documents != 0) {
            damaged("postings '" + name + "' without offsets");
        }
        return FreqTable();
    }
    if (offsets.size() != terms.size() + 1 || counts.size() != docs.size()) {
        damaged("postings '" + name + "' do not fit their terms");
    }
    if (documents > r.count_limit) {
        damaged("postings '" + name + "' claim " + std::to_string(documents) + " documents, more than a file of " +
                std::to_string(image.file_size()) + " bytes holds");
    }
    check_terms(terms, r.vocabulary, "postings '" + name + "'");
    check_offsets(offsets, docs.size(), "the offsets of postings '" + name + "'");
    // Escaped counts: by ascending posting, each at a posting marked escaped,
    // each too large for a byte.
    const Escape *e = escapes.data();
    const std::uint8_t *small = counts.data();
    for (std::size_t i = 0; i < escapes.size(); ++i) {
        if (e[i].at >= docs.size() || (i > 0 && e[i].at <= e[i - 1].at) || e[i].count < escape ||
            small[e[i].at] != escape) {
            damaged("the escaped counts of postings '" + name + "' do not fit them");
        }
    }
    // Every posting, term by term, into blocks.
    const DocId *d = docs.data();
    const std::uint64_t *o = offsets.data();
    PostingsEncoder encoder(documents);
    std::vector<Count> term_counts;
    std::size_t next_escape = 0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const std::uint64_t first = o[t];
        const std::uint64_t last = o[t + 1];
        term_counts.clear();
        for (std::uint64_t p = first; p < last; ++p) {
            if (d[p] >= documents || (p > first && d[p] <= d[p - 1])) {
                damaged("postings '" + name + "': term " + std::to_string(terms[t]) +
                        " lists documents out of order or past " + std::to_string(documents));
            }
            Count c = small[p];
            if (c == escape) {
                if (next_escape == escapes.size() || e[next_escape].at != p) {
                    damaged("postings '" + name + "': term " + std::to_string(terms[t]) +
                            " has a count missing from the escaped counts");
                }
                c = e[next_escape++].count;
            }
            term_counts.push_back(c);
        }
        encoder.add_term(terms[t], d + first, term_counts.data(), term_counts.size());
    }
    return encoder.finish();
}

}  // namespace quorvex::index
