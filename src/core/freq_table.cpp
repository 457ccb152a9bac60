/*
 * Packs, reads and verifies posting lists: a term's documents in ascending order with their
 * counts, cut into blocks holding two width bytes, the packed gaps and the packed counts.
 * FreqTableBuilder gathers documents, regroups their postings by term with a counting sort, and
 * hands the lists to PostingsEncoder pieces, which join() and finish() turn into one FreqTable.
 * Readers go from a term's place to its blocks, and each block is tested as it is unpacked. A
 * table constructed as checked has no marks; another shares marks that record which checks have
 * passed. Damaged data throws std::invalid_argument, misuse of the encoder std::logic_error.
 */
#include "core/freq_table.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/bitpack.h"
#include "core/parallel.h"

namespace quorvex {

namespace {

[[noreturn]] void damaged(const std::string &what) { throw std::invalid_argument("Damaged postings: " + what); }

// Rounds up: no postings take no block, and posting_block + 1 postings take two, the second
// holding one.
std::uint64_t blocks_for(std::uint64_t postings) { return (postings + posting_block - 1) / posting_block; }

// The n documents of a block whose gaps, of gap_width bits, begin at p, from
// document d on; returns one past the last, in 64 bits (running sums of a
// damaged block cannot wrap around).
std::uint64_t unpack_gaps(const std::uint8_t *p, std::size_t n, unsigned gap_width, std::uint64_t d, DocId *docs) {
    // A gap counts the documents skipped since the one before, so width 0 means a run of
    // consecutive documents and no bytes to read: from d = 10, three postings are 10, 11 and 12.
    if (gap_width == 0) {
        for (std::size_t j = 0; j < n; ++j) {
            docs[j] = static_cast<DocId>(d + j);
        }
        return d + n;
    }
    if (n == bitpack::vertical_values) {
        std::uint32_t gaps[bitpack::vertical_values];
        bitpack::unpack_vertical(p, gap_width, gaps);
        return bitpack::gaps_to_docs(gaps, gap_width, d, docs);
    }
    // The raw gaps land in docs and are replaced by document ids in place, each one read before it
    // is overwritten.
    bitpack::unpack(p, n, gap_width, docs);
    for (std::size_t j = 0; j < n; ++j) {
        d += docs[j];
        docs[j] = static_cast<DocId>(d);
        // Steps past the document just written, since the next gap is counted from there: from d =
        // 10, gaps 0, 0, 3 give 10, 11, 15, and 16 is returned.
        ++d;
    }
    return d;
}

// The n counts of a block as stored (each minus one), of 1 to 32 bits.
void unpack_stored(const std::uint8_t *p, std::size_t n, unsigned count_width, std::uint32_t *stored) {
    if (n == bitpack::vertical_values) {
        bitpack::unpack_vertical(p, count_width, stored);
    } else {
        bitpack::unpack(p, n, count_width, stored);
    }
}

// The n counts of a block, of count_width bits, stored minus one.
void unpack_counts(const std::uint8_t *p, std::size_t n, unsigned count_width, Count *counts) {
    // This must stay the same test as the one encode_postings_block() packs by, because the layout
    // is not recorded in the block: it follows from n and the width alone. Widths of 0 or above 32
    // take the plain layout even in a full block.
    if (n == bitpack::vertical_values && count_width > 0 && count_width <= 32) {
        std::uint32_t stored[bitpack::vertical_values];
        unpack_stored(p, n, count_width, stored);
        for (std::size_t j = 0; j < n; ++j) {
            counts[j] = Count{stored[j]} + 1;
        }
        return;
    }
    bitpack::unpack(p, n, count_width, counts);
    for (std::size_t j = 0; j < n; ++j) {
        counts[j] += 1;  // stored minus one, modulo 2^64
    }
}

}  // namespace

// Members are initialised in the order the class declares them, so checks_ has to stay declared
// ahead of terms_: it takes its size from terms before that array is moved away. A null checks_
// marks a table that owes no checks.
FreqTable::FreqTable(std::uint64_t documents, Array<TermId> terms, Offsets offsets, Offsets term_blocks,
                     Array<DocId> block_last, Offsets block_at, Array<std::uint8_t> data, bool checked)
    : documents_(documents),
      checks_(checked ? nullptr : std::make_shared<Checks>(terms.size())),
      terms_(std::move(terms)),
      offsets_(std::move(offsets)),
      term_blocks_(std::move(term_blocks)),
      block_last_(std::move(block_last)),
      block_at_(std::move(block_at)),
      data_(std::move(data)) {}

// The offset arrays hold one entry more than what they delimit, so an empty table still has a
// single 0 in each. The sizes are compared first, which keeps the reads of entry 0 within the
// arrays.
void FreqTable::check_shapes() const {
    const std::size_t n = terms_.size();
    if (offsets_.size() != n + 1 || term_blocks_.size() != n + 1 || offsets_[0] != 0 || term_blocks_[0] != 0) {
        damaged("the offsets do not cover the terms");
    }
    if (block_at_.size() != block_last_.size() + 1 || block_at_[0] != 0) {
        damaged("the blocks do not cover the terms");
    }
}

// Checks what the arrays say of one term, without reading its packed bytes, so that a reader of
// one list need not walk the whole table. It sets a mark in checks_, which therefore must not be
// null.
void FreqTable::check_term_arrays(std::size_t t) const {
    check_shapes();
    if (t >= terms_.size()) {
        damaged("a term past the table");
    }
    // The order of these tests matters: both pairs are known to ascend before they are subtracted,
    // so the unsigned differences cannot wrap, and the block range is known to lie within
    // block_last_ before it is viewed below.
    if (offsets_[t + 1] < offsets_[t] || term_blocks_[t + 1] < term_blocks_[t] ||
        term_blocks_[t + 1] > block_last_.size() ||
        term_blocks_[t + 1] - term_blocks_[t] != blocks_for(offsets_[t + 1] - offsets_[t])) {
        damaged("term " + std::to_string(terms_[t]) + " has blocks that do not fit its postings");
    }
    // The term's ranges of the block arrays, checked as ranges: a long list
    // has thousands of blocks.
    const std::uint64_t first = term_blocks_[t];
    const std::uint64_t count = term_blocks_[t + 1] - first;
    const DocId *lasts = block_last_.part(first, count);
    // One entry more than there are blocks, because a block ends where the next begins.
    block_at_.visit_part(first, count + 1, [&](const auto *at) {
        for (std::uint64_t j = 0; j < count; ++j) {
            if (lasts[j] >= documents_ || (j > 0 && lasts[j] <= lasts[j - 1])) {
                damaged("term " + std::to_string(terms_[t]) + " lists documents out of order or past " +
                        std::to_string(documents_));
            }
            // A block has at least its two width bytes, and the padding must follow it inside the
            // section because the unpackers load past a block's end.
            if (std::uint64_t{at[j + 1]} < std::uint64_t{at[j]} + 2 ||
                data_.size() < std::uint64_t{at[j + 1]} + bitpack::read_padding) {
                damaged("a block's data lies outside its section");
            }
        }
    });
    // Reached only when nothing above has thrown, so a damaged term stays unmarked.
    checks_->set(t);
}

// Checks the arrays of the whole table, but not the packed blocks, which check_blocks() decodes.
// On top of the per-term checks it makes sure that the terms ascend and that the last term ends at
// the last block, which no single term can show.
void FreqTable::check() const {
    if (checked()) {
        return;
    }
    check_shapes();
    const std::size_t n = terms_.size();
    if (term_blocks_[n] != block_last_.size() || offsets_[n] < offsets_[0]) {
        damaged("the blocks do not cover the terms");
    }
    for (std::size_t t = 0; t < n; ++t) {
        if (t > 0 && terms_[t] <= terms_[t - 1]) {
            damaged("terms out of order");
        }
        if (t > 0 && offsets_[t] < offsets_[t - 1]) {
            damaged("the offsets do not cover the postings");
        }
        check_term(t);
    }
    // The release store pairs with the acquire load in place(), which then skips its own walk over
    // the terms.
    checks_->order.store(true, std::memory_order_release);
    checks_->all.store(true, std::memory_order_release);
}

void FreqTable::check_blocks() const {
    // A table built here is sound; one read from a file is decoded whole once.
    if (!checks_ || checks_->blocks.load(std::memory_order_acquire)) {
        return;
    }
    check();
    // The decoded values are thrown away: decode() is called for its exceptions, which report
    // impossible widths and blocks that miss their last document.
    DocId docs[posting_block];
    Count counts[posting_block];
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        for (std::uint64_t b = term_blocks_[t]; b < term_blocks_[t + 1]; ++b) {
            decode(t, b, docs, counts);
        }
    }
    checks_->blocks.store(true, std::memory_order_release);
}

// Returns the place of a term, or terms_.size() when the table lacks it. With terms 3 and 7,
// place(7) is 1, while place(5) finds 7 instead of 5 and gives 2.
std::size_t FreqTable::place(TermId id) const {
    // A binary search needs the terms in order: a table read from a file has
    // them checked whole first, once.
    if (checks_ && !checks_->order.load(std::memory_order_acquire)) {
        for (std::size_t t = 1; t < terms_.size(); ++t) {
            if (terms_[t] <= terms_[t - 1]) {
                damaged("terms out of order");
            }
        }
        checks_->order.store(true, std::memory_order_release);
    }
    // A fitted table holds every id from 0 on, and then id is its own place.
    if (id < terms_.size() && terms_[id] == id) {
        return id;
    }
    const TermId *first = terms_.begin();
    const TermId *it = std::lower_bound(first, terms_.end(), id);
    return it != terms_.end() && *it == id ? static_cast<std::size_t>(it - first) : terms_.size();
}

// Counts the term's postings in documents below n while decoding one block at most. The last
// document of each block is enough to choose that block.
std::uint64_t FreqTable::size_before(std::size_t t, std::uint64_t n) const {
    check_term(t);
    const std::uint64_t first = term_blocks_[t];
    const std::uint64_t last = term_blocks_[t + 1];
    // Covers a term without blocks and an n past its last document. Beyond this point some block
    // reaches n, so the search below cannot run off the end.
    if (first == last || block_last_[last - 1] < n) {
        return size(t);
    }
    // The first block reaching n holds the split.
    // The term's own range of the last documents, checked alone.
    const DocId *lasts = block_last_.part(first, last - first) - first;
    // Moving lasts back by first lets it be indexed by the table's block numbers, so b can go
    // straight to decode_docs().
    const std::uint64_t b =
        static_cast<std::uint64_t>(std::lower_bound(lasts + first, lasts + last, n) - lasts);
    DocId docs[posting_block];
    const std::size_t k = decode_docs(t, b, docs);
    // Blocks before b are full, because only a term's last block may be short, so they count
    // posting_block each. If the first block holds 4, 9 and 12 and n is 10, the result is 0 + 2.
    return (b - first) * posting_block + static_cast<std::uint64_t>(std::lower_bound(docs, docs + k, n) - docs);
}

// Finds block b of term t, tests its position and header, and returns a pointer to the packed
// gaps, just past the two width bytes. n must be the block's number of postings: the block does
// not store it, and its size is checked against it.
const std::uint8_t *FreqTable::block_data(std::size_t t, std::uint64_t b, std::size_t n, unsigned &gap_width,
                                          unsigned &count_width) const {
    const std::uint64_t at = block_at_[b];
    const std::uint64_t end = block_at_[b + 1];
    // Each comparison guards the subtraction after it: at <= end before end - at, and end <=
    // data_.size() before the room for the padding is computed.
    if (at > end || end - at < 2 || end > data_.size() || data_.size() - end < bitpack::read_padding) {
        damaged("a block of term " + std::to_string(terms_[t]) + " lies outside its section");
    }
    // The block's bytes and the padding its 8-byte loads may reach.
    const std::uint8_t *p = data_.part(at, end - at + bitpack::read_padding);
    gap_width = p[0];
    count_width = p[1];
    // The size must match exactly, not merely suffice. This also relies on the vertical layout
    // taking as many bytes as packed_bytes() gives, since the counts are found by skipping that
    // many.
    if (gap_width > 32 || count_width > 64 ||
        end - at != 2 + bitpack::packed_bytes(n, gap_width) + bitpack::packed_bytes(n, count_width)) {
        damaged("a block of term " + std::to_string(terms_[t]) + " has impossible widths");
    }
    return p + 2;
}

void FreqTable::unpack_docs(std::size_t t, std::uint64_t b, const std::uint8_t *p, std::size_t n,
                            unsigned gap_width, DocId *docs) const {
    // A block's first gap is counted from the document after the previous block's last, or from 0
    // in a term's first block. Widening before the + 1 keeps the sum from wrapping.
    const std::uint64_t first = b > term_blocks_[t] ? std::uint64_t{block_last_[b - 1]} + 1 : 0;
    const std::uint64_t d = unpack_gaps(p, n, gap_width, first, docs);
    // One comparison vouches for the whole block: the 64-bit sum only grows, so when it ends at
    // block_last_[b], below documents_, the documents before it are smaller and in order. The test
    // for n == 0 comes first because d - 1 means nothing for a block without postings.
    if (n == 0 || d - 1 != block_last_[b] || block_last_[b] >= documents_) {
        damaged("a block of term " + std::to_string(terms_[t]) + " does not end at its last document");
    }
}

// Unpacks block b into docs and counts and returns how many it wrote. b is numbered across the
// table, not within the term, and both arrays need room for a full block.
std::size_t FreqTable::decode(std::size_t t, std::uint64_t b, DocId *docs, Count *counts) const {
    check_term(t);
    const std::size_t n = block_size(t, b);
    unsigned gap_width, count_width;
    const std::uint8_t *p = block_data(t, b, n, gap_width, count_width);
    unpack_docs(t, b, p, n, gap_width, docs);
    unpack_counts(p + bitpack::packed_bytes(n, gap_width), n, count_width, counts);
    return n;
}

// Like decode(), but leaves the counts as stored, one less than their value, in 32 bits. A return
// of 0 means the counts are too wide for that: nothing was written, ones included, and the caller
// has to use decode().
std::size_t FreqTable::decode_stored(std::size_t t, std::uint64_t b, DocId *docs, std::uint32_t *stored,
                                     bool &ones) const {
    check_term(t);
    const std::size_t n = block_size(t, b);
    unsigned gap_width, count_width;
    const std::uint8_t *p = block_data(t, b, n, gap_width, count_width);
    if (count_width > 32) {
        return 0;
    }
    unpack_docs(t, b, p, n, gap_width, docs);
    // Width 0 means that every stored count is 0, hence every count 1. stored is then left
    // unwritten, so callers must look at ones before reading it.
    ones = count_width == 0;
    if (!ones) {
        unpack_stored(p + bitpack::packed_bytes(n, gap_width), n, count_width, stored);
    }
    return n;
}

std::size_t FreqTable::decode_docs(std::size_t t, std::uint64_t b, DocId *docs) const {
    check_term(t);
    const std::size_t n = block_size(t, b);
    unsigned gap_width, count_width;
    const std::uint8_t *p = block_data(t, b, n, gap_width, count_width);
    unpack_docs(t, b, p, n, gap_width, docs);
    return n;
}

// Gives the packed counts without unpacking the documents. The pointer leads into the table's own
// data, and the counts behind it are in the layout that n and count_width select.
const std::uint8_t *FreqTable::block_counts(std::size_t t, std::uint64_t b, std::size_t &n,
                                            unsigned &count_width) const {
    check_term(t);
    n = block_size(t, b);
    unsigned gap_width;
    const std::uint8_t *p = block_data(t, b, n, gap_width, count_width);
    return p + bitpack::packed_bytes(n, gap_width);
}

const std::uint8_t *FreqTable::block_bytes(std::size_t t, std::uint64_t b, std::size_t &size) const {
    check_term(t);
    unsigned gap_width, count_width;
    const std::uint8_t *p = block_data(t, b, block_size(t, b), gap_width, count_width);
    size = static_cast<std::size_t>(block_at_[b + 1] - block_at_[b]);
    // Steps back over the width bytes, so that the result is the whole block as copy_block() takes
    // it. The size leaves out the padding.
    return p - 2;
}

// Unpacks a single gap instead of a block. The term must have postings; one without is refused.
DocId FreqTable::first_doc(std::size_t t) const {
    check_term(t);
    const std::uint64_t b = term_blocks_[t];
    if (b == term_blocks_[t + 1]) {
        damaged("a term without postings");
    }
    const std::size_t n = block_size(t, b);
    unsigned gap_width, count_width;
    const std::uint8_t *p = block_data(t, b, n, gap_width, count_width);
    // The first document of a term's first block is its first gap.
    std::uint64_t first = 0;
    if (gap_width > 0) {
        first = n == bitpack::vertical_values ? bitpack::unpack_one_vertical(p, 0, gap_width)
                                              : bitpack::unpack_one(p, 0, gap_width);
    }
    // The document is held against the block's last one only, as the rest of the block is not
    // unpacked here. Passing also means that it fits a DocId.
    if (first > block_last_[b]) {
        damaged("a block of term " + std::to_string(terms_[t]) + " does not end at its last document");
    }
    return static_cast<DocId>(first);
}

// The new ids replace the old place by place, so they must be as many as before and ascending: the
// offsets go by place, and place() searches the ids in order.
FreqTable FreqTable::renamed(Array<TermId> terms) const {
    FreqTable table = *this;
    table.terms_ = std::move(terms);
    return table;
}

// Writes one block to out and returns its size. The documents must rise strictly from base on, k
// may not exceed posting_block, and out needs room for max_block_bytes. For base 10, documents 10,
// 11, 15 and counts 1, 3, 1, the gaps are 0, 0, 3 and the stored counts 0, 2, 0, so both widths
// are 2 bits.
std::size_t encode_postings_block(std::uint8_t *out, const DocId *docs, const Count *counts, std::size_t k,
                                  std::uint64_t base) {
    std::uint32_t gaps[posting_block];
    Count stored[posting_block];
    std::uint64_t next = base;
    std::uint32_t widest_gap = 0;
    Count widest_count = 0;
    for (std::size_t j = 0; j < k; ++j) {
        gaps[j] = static_cast<std::uint32_t>(docs[j] - next);
        next = std::uint64_t{docs[j]} + 1;
        // A count of 0 wraps to the largest value here, takes 64 bits, and wraps back to 0 when
        // unpack_counts() adds one.
        stored[j] = counts[j] - 1;
        // Or-ing the values keeps the highest bit set in any of them, which is all a width depends
        // on: 5 and 2 give 7, which needs 3 bits just as 5 does.
        widest_gap |= gaps[j];
        widest_count |= stored[j];
    }
    const unsigned gap_width = bitpack::width_of(widest_gap);
    const unsigned count_width = bitpack::width_of(widest_count);
    out[0] = static_cast<std::uint8_t>(gap_width);
    out[1] = static_cast<std::uint8_t>(count_width);
    std::uint8_t *p = out + 2;
    // Full blocks in the vertical layout, where the widths allow it.
    const bool full = k == bitpack::vertical_values;
    p += full && gap_width > 0 ? bitpack::pack_vertical(gaps, gap_width, p) : bitpack::pack_to(p, gaps, k, gap_width);
    // Vertical packing takes 32-bit values, so wider counts stay in the plain layout. Below this
    // test the narrowing loses nothing.
    if (full && count_width > 0 && count_width <= 32) {
        std::uint32_t narrow[posting_block];
        for (std::size_t j = 0; j < k; ++j) {
            narrow[j] = static_cast<std::uint32_t>(stored[j]);
        }
        p += bitpack::pack_vertical(narrow, count_width, p);
    } else {
        p += bitpack::pack_to(p, stored, k, count_width);
    }
    return static_cast<std::size_t>(p - out);
}

void encode_postings_block(std::vector<std::uint8_t> &data, const DocId *docs, const Count *counts, std::size_t k,
                           std::uint64_t base) {
    std::uint8_t block[max_block_bytes];
    const std::size_t size = encode_postings_block(block, docs, counts, k, base);
    data.insert(data.end(), block, block + size);
}

// The counterpart of encode_postings_block() for a block held outside a table. p must begin a
// whole block of exactly n postings encoded from this base, followed by the bytes the unpackers
// may load past its end. Null counts skips the counts.
void decode_postings_block(const std::uint8_t *p, std::size_t n, std::uint64_t base, DocId *docs, Count *counts) {
    const unsigned gap_width = p[0];
    const unsigned count_width = p[1];
    unpack_gaps(p + 2, n, gap_width, base, docs);
    if (counts != nullptr) {
        unpack_counts(p + 2 + bitpack::packed_bytes(n, gap_width), n, count_width, counts);
    }
}

// k must be at least 1. The entry pushed to block_at_ is the end of this block and so the start of
// the next.
void PostingsEncoder::encode_block(const DocId *docs, const Count *counts, std::size_t k, std::uint64_t base) {
    encode_postings_block(data_, docs, counts, k, base);
    block_last_.push_back(docs[k - 1]);
    block_at_.push_back(data_.size());
}

// Adds a whole list at once, cutting it into full blocks and a shorter last one. It bypasses the
// pending postings, so it must not be mixed with a term that is being gathered. Ids must come in
// ascending order.
void PostingsEncoder::add_term(TermId id, const DocId *docs, const Count *counts, std::size_t n) {
    for (std::size_t first = 0; first < n; first += posting_block) {
        const std::size_t k = std::min(posting_block, n - first);
        encode_block(docs + first, counts + first, k, first > 0 ? std::uint64_t{docs[first - 1]} + 1 : 0);
    }
    terms_.push_back(id);
    offsets_.push_back(offsets_.back() + n);
    term_blocks_.push_back(block_last_.size());
}

// Encodes the pending postings as the next block of the term being gathered.
void PostingsEncoder::flush() {
    if (pending_ == 0) {
        return;
    }
    if (term_closed_) {
        throw std::logic_error("Postings after a term's last block");
    }
    // The term's blocks so far end one before the base.
    const std::uint64_t base =
        block_last_.size() > term_blocks_.back() ? std::uint64_t{block_last_.back()} + 1 : 0;
    encode_block(pending_docs_, pending_counts_, pending_, base);
    term_postings_ += pending_;
    // A short block has to be the term's last, since readers work out a block's size from its
    // position. Anything added after it is refused until end_term().
    term_closed_ = pending_ < posting_block;
    pending_ = 0;
}

// Appends a block that is already packed, as block_bytes() gives it, without decoding it. Its
// first gap is relative to the block before, so it must follow a block ending at the same document
// as where it came from, or open the term if it did there. last and n are taken as given.
void PostingsEncoder::copy_block(const std::uint8_t *bytes, std::size_t size, DocId last, std::size_t n) {
    if (!aligned() || term_closed_ || n == 0 || n > posting_block) {
        throw std::logic_error("A block copied where no block begins");
    }
    data_.insert(data_.end(), bytes, bytes + size);
    block_last_.push_back(last);
    block_at_.push_back(data_.size());
    term_postings_ += n;
    term_closed_ = n < posting_block;
}

void PostingsEncoder::end_term(TermId id) {
    flush();
    // A term that received no postings leaves no trace in the table.
    if (term_postings_ == 0) {
        return;
    }
    terms_.push_back(id);
    offsets_.push_back(offsets_.back() + term_postings_);
    term_blocks_.push_back(block_last_.size());
    term_postings_ = 0;
    term_closed_ = false;
}

// Joins pieces that cover ascending, separate ranges of terms, in the order given, and uses them
// up. There must be at least one. A single piece is finished as it is, without copying.
FreqTable PostingsEncoder::join(std::vector<PostingsEncoder> &pieces) {
    if (pieces.size() == 1) {
        return pieces[0].finish();
    }
    // Every array in one allocation of its final size, the pieces copied in.
    std::size_t terms = 0, blocks = 0, bytes = 0;
    TermId last = 0;
    for (const PostingsEncoder &piece : pieces) {
        if (!piece.aligned() || piece.term_postings_ != 0 || piece.documents_ != pieces[0].documents_ ||
            (terms > 0 && !piece.terms_.empty() && piece.terms_.front() <= last)) {
            throw std::logic_error("Postings pieces that do not follow each other");
        }
        if (!piece.terms_.empty()) {
            // An empty piece leaves last as it was, so the piece after it is still compared with
            // the latest term seen.
            last = piece.terms_.back();
        }
        terms += piece.terms_.size();
        blocks += piece.block_last_.size();
        bytes += piece.data_.size();
    }
    PostingsEncoder whole(pieces[0].documents_);
    whole.terms_.reserve(terms);
    whole.offsets_.reserve(terms + 1);
    whole.term_blocks_.reserve(terms + 1);
    whole.block_last_.reserve(blocks);
    whole.block_at_.reserve(blocks + 1);
    // Includes the padding finish() appends, so that its resize does not reallocate the largest
    // array.
    whole.data_.reserve(bytes + bitpack::read_padding);
    for (PostingsEncoder &piece : pieces) {
        // The three shifts are taken before anything of the piece is appended, because appending
        // moves them.
        const std::uint64_t postings = whole.offsets_.back();
        const std::uint64_t before = whole.block_last_.size();
        const std::uint64_t at = whole.data_.size();
        whole.terms_.insert(whole.terms_.end(), piece.terms_.begin(), piece.terms_.end());
        // Starts at 1 because a piece's leading 0 is the end the whole already has: offsets {0, 3,
        // 5} and {0, 4} join to {0, 3, 5, 9}.
        for (std::size_t t = 1; t < piece.offsets_.size(); ++t) {
            whole.offsets_.push_back(piece.offsets_[t] + postings);
            whole.term_blocks_.push_back(piece.term_blocks_[t] + before);
        }
        whole.block_last_.insert(whole.block_last_.end(), piece.block_last_.begin(), piece.block_last_.end());
        for (std::size_t b = 1; b < piece.block_at_.size(); ++b) {
            whole.block_at_.push_back(piece.block_at_[b] + at);
        }
        whole.data_.insert(whole.data_.end(), piece.data_.begin(), piece.data_.end());
        piece = PostingsEncoder(piece.documents_);  // its memory goes now
    }
    return whole.finish();
}

FreqTable PostingsEncoder::finish() {
    // The padding goes in once, after the last block; the blocks before it have their successors'
    // bytes to load into.
    data_.resize(data_.size() + bitpack::read_padding, 0);
    // Grown by doubling: exact sizes let the spare capacity (pages the heap
    // may have touched before) go back to the system.
    for (auto *v : {&offsets_, &term_blocks_, &block_at_}) {
        v->shrink_to_fit();
    }
    terms_.shrink_to_fit();
    block_last_.shrink_to_fit();
    data_.shrink_to_fit();
    return FreqTable(documents_, std::move(terms_), Offsets(std::move(offsets_)), Offsets(std::move(term_blocks_)),
                     std::move(block_last_), Offsets(std::move(block_at_)), std::move(data_), true);
}

// Adds the next document, numbered by the order of calls. Its terms may come in any order but each
// at most once: a repeat would put the same document twice in one list, which gaps cannot express.
void FreqTableBuilder::add_document(const std::vector<std::pair<TermId, Count>> &terms) {
    if (documents() >= UINT32_MAX) {
        throw std::length_error("Too many documents");
    }
    for (const auto &entry : terms) {
        terms_.push_back(entry.first);
        // Counts take one byte, with 0xFF as the mark of a count kept in large_: 254 is stored as
        // it is, while 255 and above are escaped. large_ follows the order of the postings, and
        // build_from() relies on that.
        if (entry.second < 0xFF) {
            small_.push_back(static_cast<std::uint8_t>(entry.second));
        } else {
            large_.emplace_back(small_.size(), entry.second);
            small_.push_back(0xFF);
        }
    }
    starts_.push_back(terms_.size());
}

// Sorts the caller's ids in place and turns runs into counts: 7, 2, 7 becomes (2, 1), (7, 2).
// counted_ is a member so that its memory serves the next document too.
void FreqTableBuilder::add_tokens(std::vector<TermId> &ids) {
    std::sort(ids.begin(), ids.end());
    counted_.clear();
    for (TermId id : ids) {
        if (!counted_.empty() && counted_.back().first == id) {
            ++counted_.back().second;
        } else {
            counted_.emplace_back(id, 1);
        }
    }
    add_document(counted_);
}

// build(false) reads the builder and changes nothing of it.
FreqTable FreqTableBuilder::build() const & { return const_cast<FreqTableBuilder *>(this)->build(false); }

FreqTable FreqTableBuilder::build() && { return build(true); }

FreqTable FreqTableBuilder::build(bool release) {
    return build_from({this}, 1, release ? this : nullptr);
}

// The parts' documents are numbered one part after another, so the order of parts decides the ids.
FreqTable FreqTableBuilder::build(const std::vector<FreqTableBuilder> &parts, unsigned workers) {
    std::vector<const FreqTableBuilder *> pointers;
    pointers.reserve(parts.size());
    for (const FreqTableBuilder &part : parts) {
        pointers.push_back(&part);
    }
    return build_from(pointers, workers, nullptr);
}

// Builds the table in four steps: list the distinct terms, compute where each one's postings
// begin, scatter the postings there, and pack the lists. spent is null or the builder whose
// postings may be freed midway; it must then be the only part.
FreqTable FreqTableBuilder::build_from(const std::vector<const FreqTableBuilder *> &parts, unsigned workers,
                                       FreqTableBuilder *spent) {
    std::uint64_t documents = 0;
    std::uint64_t postings = 0;
    std::uint64_t span = 0;  // one past the largest id
    for (const FreqTableBuilder *part : parts) {
        documents += part->documents();
        postings += part->terms_.size();
        if (!part->terms_.empty()) {
            span = std::max<std::uint64_t>(span, *std::max_element(part->terms_.begin(), part->terms_.end()) + 1);
        }
    }
    if (documents >= UINT32_MAX) {
        throw std::length_error("Too many documents");
    }
    // The distinct terms, ascending: counted over the ids when they are dense
    // enough, sorted otherwise (a table of a few terms with large ids).
    std::vector<TermId> distinct;
    std::vector<std::uint64_t> per_id;
    std::vector<std::uint64_t> offsets{0};
    // The counting table may be about twice as long as the postings: 1,000 postings allow ids
    // below 3,024.
    if (span <= 2 * postings + 1024) {
        per_id.assign(span, 0);
        for (const FreqTableBuilder *part : parts) {
            for (TermId id : part->terms_) {
                ++per_id[id];
            }
        }
        // per_id becomes each id's place in `distinct`.
        for (TermId id = 0; id < span; ++id) {
            if (per_id[id] > 0) {
                offsets.push_back(offsets.back() + per_id[id]);
                per_id[id] = distinct.size();
                distinct.push_back(id);
            }
        }
    } else {
        for (const FreqTableBuilder *part : parts) {
            distinct.insert(distinct.end(), part->terms_.begin(), part->terms_.end());
        }
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        offsets.resize(distinct.size() + 1, 0);
    }
    auto place = [&](TermId id) {
        return per_id.empty() ? static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), id) -
                                                         distinct.begin())
                              : static_cast<std::size_t>(per_id[id]);
    };
    // Also taken when there are no postings at all, as per_id is then empty too; the loops do
    // nothing and offsets stays {0}.
    if (per_id.empty()) {
        for (const FreqTableBuilder *part : parts) {
            for (TermId id : part->terms_) {
                // Counted one entry late, so that the running sum leaves each term's start in its
                // own entry and its end in the next.
                ++offsets[place(id) + 1];
            }
        }
        std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
    }
    // Ranges of places of about equal work, one per worker: a term costs
    // about as much as term_cost postings (a rare term's postings land far
    // from each other, and each term is packed apart). A small table is not
    // worth a thread.
    constexpr std::uint64_t postings_per_worker = 1 << 16;
    constexpr std::uint64_t term_cost = 8;
    // At most one range per 65,536 postings: 200,000 postings ask for no more than 3, whatever the
    // number of workers.
    const unsigned ranges =
        workers_for(std::max(1u, workers), std::min<std::uint64_t>(distinct.size(), postings / postings_per_worker));
    const std::vector<std::size_t> cuts =
        even_cuts(distinct.size(), ranges, [&](std::size_t t) { return offsets[t] + term_cost * t; });

    // Counting sort by term: each range takes its own terms' postings, which
    // come out in ascending document order.
    // Left unset: the ranges' workers write (and first touch) every entry.
    const std::unique_ptr<DocId[]> docs(new DocId[postings]);
    const std::unique_ptr<std::uint8_t[]> small(new std::uint8_t[postings]);
    // The escaped counts of each range, by the place their postings come to.
    std::vector<std::vector<std::pair<std::uint64_t, Count>>> large(ranges);
    // Every range walks all postings and keeps those of its own terms, so the workers write to
    // separate slots and need no lock. With document 0 holding term 5 once and term 9 300 times,
    // and document 1 holding term 5 twice, offsets is {0, 2, 3}, docs becomes {0, 1, 0}, small {1,
    // 2, 0xFF}, and the escape is (2, 300).
    auto scatter = [&](std::size_t r) {
        const std::size_t first = cuts[r];
        const std::size_t last = cuts[r + 1];
        // An empty range may begin at distinct.size(), where distinct[first] would read past the
        // end.
        if (first == last) {
            return;
        }
        const std::uint64_t low = distinct[first];
        const std::uint64_t high = last < distinct.size() ? std::uint64_t{distinct[last]} : span;
        // Where the next posting of each term goes: by id when the ids are
        // dense (a look-up less per posting), by place otherwise.
        const bool by_id = !per_id.empty();
        std::vector<std::uint64_t> next;
        if (by_id) {
            next.assign(high - low, 0);
            for (std::size_t t = first; t < last; ++t) {
                next[distinct[t] - low] = offsets[t];
            }
        } else {
            next.assign(offsets.begin() + static_cast<std::ptrdiff_t>(first),
                        offsets.begin() + static_cast<std::ptrdiff_t>(last));
        }
        std::uint64_t doc = 0;
        for (const FreqTableBuilder *part : parts) {
            std::size_t escaped = 0;
            for (std::uint64_t d = 0; d < part->documents(); ++d, ++doc) {
                for (std::uint64_t i = part->starts_[d]; i < part->starts_[d + 1]; ++i) {
                    const TermId id = part->terms_[i];
                    const std::uint8_t count = part->small_[i];
                    if (id >= low && id < high) {
                        const std::uint64_t slot = by_id ? next[id - low]++ : next[place(id) - first]++;
                        docs[slot] = static_cast<DocId>(doc);
                        small[slot] = count;
                        if (count == 0xFF) {
                            large[r].emplace_back(slot, part->large_[escaped].second);
                        }
                    }
                    // Counts the escapes of other ranges' terms too: large_ holds those of the
                    // whole part, and skipping any would pair later marks with the wrong count.
                    escaped += count == 0xFF;
                }
            }
        }
    };
    auto none = [](unsigned) {};
    auto none_failed = [](unsigned, bool) {};
    run_parallel(ranges, ranges, none, [&](unsigned, std::size_t r) { scatter(r); }, none_failed);
    // The input is spent: its memory goes before the blocks are packed.
    if (spent != nullptr) {
        spent->terms_ = {};
        spent->small_ = {};
        spent->large_ = {};
    }
    // Each range packed by its own encoder, and the pieces joined in order.
    std::vector<PostingsEncoder> pieces(ranges, PostingsEncoder(documents));
    auto encode = [&](std::size_t r) {
        std::vector<std::pair<std::uint64_t, Count>> &escapes = large[r];
        // The escapes were gathered document by document but are read below term by term, which is
        // the order of their slots.
        std::sort(escapes.begin(), escapes.end());
        PostingsEncoder &encoder = pieces[r];
        std::vector<Count> counts;
        std::size_t escaped = 0;
        for (std::size_t t = cuts[r]; t < cuts[r + 1]; ++t) {
            const std::uint64_t first = offsets[t];
            const std::uint64_t last = offsets[t + 1];
            counts.resize(last - first);
            for (std::uint64_t p = first; p < last; ++p) {
                Count c = small[p];
                if (c == 0xFF) {
                    // Each 0xFF in small has exactly one escape, a count of 255 included, so
                    // taking them in turn keeps both in step.
                    c = escapes[escaped++].second;
                }
                counts[p - first] = c;
            }
            encoder.add_term(distinct[t], docs.get() + first, counts.data(), last - first);
        }
    };
    run_parallel(ranges, ranges, none, [&](unsigned, std::size_t r) { encode(r); }, none_failed);
    // The ranges follow each other in the order of distinct, which gives join() the ascending
    // terms it insists on.
    return PostingsEncoder::join(pieces);
}

}  // namespace quorvex
