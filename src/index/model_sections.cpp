/*
 * Moves a model's state between memory and the sections of an index file. Both directions build
 * the same member list with members_of and dispatch on the type each pointer carries, so the
 * branches of add_member and read_member have to agree on section names and kinds. Writing sends
 * out the vocabulary, the count mode, the members and the optional analyzer, then pads the file to
 * match the limit a reader works under. Reading takes the vocabulary first, because term ids are
 * checked against its size, and leaves weight tables until the postings they need are in place.
 */
#include "index/model_sections.h"

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "analysis/analyzer.h"
#include "index/postings_sections.h"
#include "index/reading.h"
#include "index/vocabulary_sections.h"
#include "index/weights_sections.h"

namespace quorvex::index {

namespace {

// ---------------------------------------------------------------------------
// Which members a file holds, under which names.

struct Member {
    std::string name;
    // Points into the model the list was made from, so a Member must not outlive that model. The
    // variant's alternative is what later selects the branch that writes or reads it.
    Field field;
};

// The fold over Base::members() binds each member pointer to this model; rows of the class's key
// table follow. The order is the order of writing.
std::vector<Member> members_of(Base &model) {
    std::vector<Member> members;
    std::apply([&](const auto &...m) { (members.push_back({m.name, &(model.*m.member)}), ...); }, Base::members());
    for (const KeyRow &row : model.key_table()) {
        // Compared by address and type, not by name: a member that both lists hold is kept once,
        // under the name from Base::members(), so it cannot produce two sets of sections.
        const bool known = std::any_of(members.begin(), members.end(),
                                       [&](const Member &m) { return m.field == row.field; });
        if (!known) {
            members.push_back({row.key, row.field});
        }
    }
    return members;
}

// ---------------------------------------------------------------------------
// Writing.

void add_term_values(const std::string &name, const TermValues &table, IndexWriter &writer) {
    // A dense table keeps one slot per term id and goes out as two parallel arrays; any other goes
    // out as matching lists of ids and values. The reader tells the forms apart by whether a
    // .present section exists.
    if (table.is_dense()) {
        writer.add(name + ".values", Kind::f64, table.values().data(), table.values().size());
        writer.add(name + ".present", Kind::u8, table.presence().data(), table.presence().size());
        // Handed over with add_owned because the vector is a temporary; the arrays above are only
        // viewed in the table's memory.
        writer.add_owned(name + ".count", Kind::u64, std::vector<std::uint64_t>{table.size()});
        return;
    }
    std::vector<TermId> ids;
    std::vector<double> values;
    // The reader refuses ids that do not strictly ascend, so the file depends on for_each visiting
    // terms in ascending id order.
    table.for_each([&](TermId id, double v) {
        ids.push_back(id);
        values.push_back(v);
    });
    writer.add_owned(name + ".ids", Kind::u32, std::move(ids));
    writer.add_owned(name + ".values", Kind::f64, std::move(values));
}

// Adds the member's sections; `largest` grows to the largest count among them
// that sizes something when read (a count table's documents, a stored
// column's length).
void add_member(const Base &model, const Member &member, IndexWriter &writer, std::uint64_t &largest) {
    const std::string &name = member.name;
    // Each alternative of the variant is a pointer, so T is the member's own type and only the
    // matching branch is compiled for it.
    std::visit(
        [&](auto *value) {
            using T = std::remove_pointer_t<decltype(value)>;
            if constexpr (std::is_same_v<T, double>) {
                writer.add(name, Kind::f64, value, 1);
            } else if constexpr (std::is_same_v<T, Count>) {
                writer.add(name, Kind::u64, value, 1);
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                writer.add(name, Kind::u32, value, 1);
            } else if constexpr (std::is_same_v<T, DocLengths>) {
                // In the narrowest width that holds the longest (lengths held
                // by class are written out plain).
                auto plain = std::make_shared<DocLengths::Plain>(value->plain());
                // The plain form is a local copy that the writer merely views, so the writer must
                // share ownership of it until the bytes are written.
                writer.keep(plain);
                writer.add(name, *plain);
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                writer.add(name, Kind::f64, value->data(), value->size());
            } else if constexpr (std::is_same_v<T, TermValues>) {
                add_term_values(name, *value, writer);
            } else if constexpr (std::is_same_v<T, WeightTable>) {
                largest = std::max(largest, add_weights(model, name, *value, writer));
            } else if constexpr (std::is_same_v<T, FreqTable>) {
                largest = std::max(largest, value->documents());
                add_postings(name, *value, writer);
            } else if constexpr (std::is_same_v<T, std::vector<TermValues>>) {
                // The number of tables goes in its own section and each table is named by its
                // position, as in name.0 and name.1. An empty list still writes its count of 0.
                writer.add_owned(name + ".tables", Kind::u64, std::vector<std::uint64_t>{value->size()});
                for (std::size_t i = 0; i < value->size(); ++i) {
                    add_term_values(name + "." + std::to_string(i), (*value)[i], writer);
                }
            } else if constexpr (std::is_same_v<T, std::vector<std::vector<Count>>>) {
                // Inner lists are laid end to end, with offsets marking their bounds: sizes 2, 0
                // and 3 give offsets 0, 2, 2, 5. The leading 0 is there even when there are no
                // lists, since the reader refuses empty offsets.
                std::vector<std::uint64_t> offsets{0};
                // Opened empty and grown by append, which names no section; that is why the
                // offsets are added only after the loop.
                writer.add(name + ".values", Kind::u64, nullptr, 0);
                for (const std::vector<Count> &inner : *value) {
                    writer.append(inner.data(), inner.size());
                    offsets.push_back(offsets.back() + inner.size());
                }
                writer.add_owned(name + ".offsets", Kind::u64, std::move(offsets));
            } else {
                // A type added to Field without a branch of its own stops the build here.
                static_assert(std::is_same_v<T, std::vector<FreqTable>>);
                writer.add_owned(name + ".tables", Kind::u64, std::vector<std::uint64_t>{value->size()});
                for (std::size_t i = 0; i < value->size(); ++i) {
                    largest = std::max(largest, (*value)[i].documents());
                    add_postings(name + "." + std::to_string(i), (*value)[i], writer);
                }
            }
        },
        member.field);
}

// ---------------------------------------------------------------------------
// Reading.

TermValues read_term_values(const Reading &r, const std::string &name) {
    const IndexImage &image = r.image;
    if (image.has(name + ".present")) {
        Array<double> values = image.array<double>(name + ".values", Kind::f64);
        Array<std::uint8_t> present = image.array<std::uint8_t>(name + ".present", Kind::u8);
        const std::uint64_t count = one_u64(image, name + ".count");
        // The presence array may be shorter than the vocabulary but never longer, as a longer one
        // would have slots for terms that do not exist.
        if (values.size() != present.size() || present.size() > r.vocabulary) {
            damaged("table '" + name + "' does not fit its terms");
        }
        const std::uint8_t *p = present.data();
        // Any nonzero byte counts as a mark: bytes 1, 0, 1, 1 give 4 - 1 = 3. The stored count has
        // to agree, because it is passed to the table as its size.
        const std::uint64_t marked =
            static_cast<std::uint64_t>(present.size() - std::count(p, p + present.size(), std::uint8_t{0}));
        if (count != marked) {
            damaged("table '" + name + "' counts " + std::to_string(count) + " terms and marks " +
                    std::to_string(marked));
        }
        return TermValues(std::move(values), std::move(present), count);
    }
    const Array<TermId> ids = image.array<TermId>(name + ".ids", Kind::u32);
    const Array<double> values = image.array<double>(name + ".values", Kind::f64);
    if (ids.size() != values.size()) {
        damaged("table '" + name + "' has " + std::to_string(ids.size()) + " terms and " +
                std::to_string(values.size()) + " values");
    }
    // Done before the loop below, so that no id outside the vocabulary becomes a key and no
    // repeated id overwrites an earlier value.
    check_terms(ids, r.vocabulary, "table '" + name + "'");
    TermValues table;
    const double *v = values.data();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        table[ids[i]] = v[i];
    }
    return table;
}

// The counterpart of add_member: takes the member's sections by name and overwrites the member in
// place. Weight branches read model.freq, so the caller must have read that member already.
void read_member(const Reading &r, const Member &member, Base &model) {
    const IndexImage &image = r.image;
    // Versions 1 and 2 hold raw postings and weights by length class.
    const bool legacy = image.version() < 3;
    const std::string &name = member.name;
    std::visit(
        [&](auto *value) {
            using T = std::remove_pointer_t<decltype(value)>;
            if constexpr (std::is_same_v<T, double>) {
                *value = image.scalar<double>(name, Kind::f64);
            } else if constexpr (std::is_same_v<T, Count>) {
                *value = image.scalar<std::uint64_t>(name, Kind::u64);
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                *value = image.scalar<std::uint32_t>(name, Kind::u32);
            } else if constexpr (std::is_same_v<T, DocLengths>) {
                // 64 bits before version 4.
                if (image.version() >= 4) {
                    // Read into the plain form first, as the width of the lengths is whatever the
                    // file was written with.
                    DocLengths::Plain plain;
                    image.read(name, plain);
                    *value = DocLengths(std::move(plain));
                } else {
                    *value = DocLengths(image.array<std::uint64_t>(name, Kind::u64));
                }
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                *value = image.array<double>(name, Kind::f64).to_vector();
            } else if constexpr (std::is_same_v<T, TermValues>) {
                *value = read_term_values(r, name);
            } else if constexpr (std::is_same_v<T, WeightTable>) {
                // After freq, which the columns read.
                *value = legacy ? read_legacy_weights(r, name, model.freq) : read_weights(r, name, model.freq);
            } else if constexpr (std::is_same_v<T, FreqTable>) {
                *value = legacy ? read_legacy_postings(r, name) : read_postings(r, name);
            } else if constexpr (std::is_same_v<T, std::vector<TermValues>>) {
                const std::uint64_t count = table_count(image, name);
                // The file's tables replace what the new object holds instead of being added after
                // it.
                value->clear();
                for (std::uint64_t i = 0; i < count; ++i) {
                    value->push_back(read_term_values(r, name + "." + std::to_string(i)));
                }
            } else if constexpr (std::is_same_v<T, std::vector<std::vector<Count>>>) {
                const Array<std::uint64_t> offsets = image.array<std::uint64_t>(name + ".offsets", Kind::u64);
                const Array<std::uint64_t> values = image.array<std::uint64_t>(name + ".values", Kind::u64);
                // Must pass before the slices below are taken, since they index values with these
                // offsets unchecked.
                check_offsets(offsets, values.size(), "the offsets of table '" + name + "'");
                value->clear();
                // There is one list fewer than there are offsets: 0, 2, 2, 5 gives lists of 2, 0
                // and 3 values, and a lone 0 gives none.
                for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
                    value->emplace_back(values.begin() + offsets[i], values.begin() + offsets[i + 1]);
                }
            } else {
                const std::uint64_t count = table_count(image, name);
                value->clear();
                for (std::uint64_t i = 0; i < count; ++i) {
                    const std::string table = name + "." + std::to_string(i);
                    value->push_back(legacy ? read_legacy_postings(r, table) : read_postings(r, table));
                }
            }
        },
        member.field);
}

}  // namespace

void add_model(const Base &model, IndexWriter &writer) {
    Base &readable = const_cast<Base &>(model);  // key_table() names members; nothing is changed
    add_vocabulary(model.vocab, writer);
    // The flag is stored as 0 or 1, and the reader refuses larger values.
    writer.add_owned("counts", Kind::u64, std::vector<std::uint64_t>{model.counts ? 1u : 0u});
    std::uint64_t largest = 0;
    for (const Member &member : members_of(readable)) {
        add_member(model, member, writer, largest);
    }
    // The analyzer that made the tokens, when the model was fitted from
    // texts; a file without the section loads with none.
    if (model.analyzer) {
        const std::string options = model.analyzer->options().serialize();
        // The serialized options are a local string, so the writer is given its own copy of the
        // bytes.
        writer.add_owned("analyzer", Kind::u8, std::vector<char>(options.begin(), options.end()));
    }
    // A reader takes no count larger than an eighth of the file's size: a
    // table that claims more documents, or a column more values, than its
    // arrays hold (written by hand: a list of many empty documents) is backed
    // by zero bytes, as it is by its own bytes in a model file. So is a doc_n
    // written by hand past the tables: it sizes every query's scores.
    largest = std::max(largest, static_cast<std::uint64_t>(model.doc_n));
    // Tested by division before multiplying: a product that wrapped around would pad the file to
    // far too small a size.
    if (largest > UINT64_MAX / bytes_per_count) {
        throw std::length_error("A table of " + std::to_string(largest) + " documents or values");
    }
    // Matches the reader's limit of file size / bytes_per_count: a largest count of 1000 asks for
    // 8000 bytes, and 8000 / 8 allows 1000 again.
    writer.pad_to(largest * bytes_per_count);
}

void read_model(const IndexImage &image, Base &fresh) {
    // Checked before anything is filled, because the member list comes from the class of the new
    // object, not from the file.
    if (image.class_name() != fresh.name()) {
        throw std::invalid_argument("The index file holds a " + image.class_name() + " model, not a " +
                                    fresh.name() + " one");
    }
    fresh.vocab = read_vocabulary(image);
    const std::uint64_t counts = one_u64(image, "counts");
    if (counts > 1) {
        damaged("a count mode of " + std::to_string(counts));
    }
    fresh.counts = counts != 0;
    // The reading refers to the image and does not copy it. A file of 8000 bytes gives a count
    // limit of 1000; complete is set when the image does not defer its checks.
    const Reading reading{image, fresh.vocab.size(), image.file_size() / bytes_per_count, !image.deferred()};
    std::vector<Member> members = members_of(fresh);
    // freq before tf, whose columns read it.
    std::stable_partition(members.begin(), members.end(),
                          [&](const Member &m) { return !std::holds_alternative<WeightTable *>(m.field); });
    // Members are filled one at a time, so an exception here leaves the object partly loaded and
    // unfit for use.
    for (const Member &member : members) {
        read_member(reading, member, fresh);
    }
    // doc_n sizes every query's scores: held to the bound of the tables'
    // counts, as the writer pads for it, so that no query of a loaded file
    // allocates more than a small multiple of the file.
    if (fresh.doc_n > reading.count_limit) {
        damaged("doc_n of " + std::to_string(fresh.doc_n) + ", more than a file of " +
                std::to_string(image.file_size()) + " bytes holds");
    }
    if (image.has("analyzer")) {
        // The string_view below looks into this array, which therefore has to live until the
        // options are parsed.
        const Array<char> bytes = image.array<char>("analyzer", Kind::u8);
        fresh.analyzer = std::make_shared<const analysis::Analyzer>(
            analysis::Options::parse(std::string_view(bytes.data(), bytes.size())));
    }
    // Comes last because it concerns which sections were taken: every read, the optional
    // analyzer's included, has to be done by now.
    image.check_all_taken();
}

}  // namespace quorvex::index
