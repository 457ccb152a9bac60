/*
 * Lays out an index file from pieces of live memory, and opens one again to be used in place. The
 * writer first works out sizes and checksums, because the table and header that hold them reach
 * the sink before the data. The reader checks in layers: header, section table, each entry's
 * range, then block checksums. Each layer bounds what the next one reads, so their order matters.
 * Sections not hashed at opening get a guard that compares a block with its stored checksum.
 * Writer and reader must agree on which sections are bulk and on the order of their block
 * checksums.
 */
#include "index/format.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "core/hash.h"

namespace quorvex::index {

static_assert(sizeof(double) == 8 && sizeof(std::uint64_t) == 8, "index files hold 8-byte numbers");
// Arrays are written and read in the host's byte order: the format is
// little-endian, and so is every target the module is built for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "index files are little-endian");

namespace {


// Overwrites bytes already in `out` and never grows it: the caller sizes the buffer first and
// keeps at + size inside it.
void put(std::vector<char> &out, std::size_t at, const void *value, std::size_t size) {
    std::memcpy(out.data() + at, value, size);
}
// Copies rather than casting the pointer, so `p` needs no alignment for T.
template <class T>
T get(const char *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Rounds up to the next multiple of 64: 0 stays 0, 1 gives 64, 64 stays 64, 65 gives 128.
std::uint64_t padded(std::uint64_t size) { return (size + alignment - 1) / alignment * alignment; }

}  // namespace

// Gives 0 for a number that is no Kind. IndexImage divides by the result, so it checks the
// number's range before calling this.
std::size_t width(Kind kind) {
    switch (kind) {
    case Kind::u8:
        return 1;
    case Kind::u16:
        return 2;
    case Kind::u32:
    case Kind::f32:
        return 4;
    case Kind::u64:
    case Kind::f64:
    case Kind::pair_u32:
        return 8;
    case Kind::pair_u64:
        return 16;
    }
    return 0;
}

void IndexWriter::add(const std::string &name, Kind kind, const void *data, std::size_t count) {
    // At most 31 characters pass, so a name in its 32-byte field is followed by at least one zero
    // byte.
    if (name.size() >= name_size) {
        throw std::length_error("Index section name too long: " + name);
    }
    Section section{name, kind, 0, {}, 0};
    // The section must be in the list before append(), which works on the last one. With a count
    // of 0 it stays there without pieces and still gets a table entry.
    sections_.push_back(std::move(section));
    append(data, count);
}

// `count` is in elements of the last section's kind, not bytes: 3 elements of f64 add 24 bytes. An
// add() must have come before.
void IndexWriter::append(const void *data, std::size_t count) {
    Section &section = sections_.back();
    const std::size_t bytes = count * width(section.kind);
    // An empty array may come with a null pointer, which in a Piece stands for zero bytes to
    // write; leaving it out keeps the two apart.
    if (bytes > 0) {
        section.pieces.push_back({static_cast<const char *>(data), bytes});
        section.bytes += bytes;
    }
}

// The result may exceed `bytes`, since the new section brings its own table entry and padding.
// From 1024 bytes to at least 1100: 76 zero bytes take 128 once padded, the entry takes 64, and
// the file has 1216. A second padding section would be refused on reading as a duplicate name.
void IndexWriter::pad_to(std::uint64_t bytes) {
    const std::uint64_t now = size();
    if (now >= bytes) {
        return;
    }
    add(padding_section, Kind::u8, nullptr, 0);
    // Set directly, as append() would take the piece's null pointer for real data only by its
    // count; here the length is already in bytes.
    sections_.back().pieces.push_back({nullptr, static_cast<std::size_t>(bytes - now)});
    sections_.back().bytes = bytes - now;
}

// Must give the number of checksums that checksums() pushes, since size() counts on it. A section
// of 10000 bytes has 3 blocks; one of exactly 4096 is not bulk and adds none.
std::uint64_t IndexWriter::block_count() const {
    std::uint64_t blocks = 0;
    for (const Section &s : sections_) {
        if (s.bytes > block_size) {
            blocks += (s.bytes + block_size - 1) / block_size;
        }
    }
    return blocks;
}

// Has to match the offset write() ends on. One section of 10000 bytes: 256 for header and two
// entries, 10048 for the data, 64 for three block checksums, 10368 in all.
std::uint64_t IndexWriter::size() const {
    // The sections, then the block checksums, one more section.
    std::uint64_t total = padded(header_size + (sections_.size() + 1) * entry_size);
    for (const Section &s : sections_) {
        total += padded(s.bytes);
    }
    return total + padded(8 * block_count());
}

// Returns one checksum per section in table order and appends the block checksums to `blocks` in
// that same order, from which the reader works out where each section's begin.
std::vector<std::uint64_t> IndexWriter::checksums(std::vector<std::uint64_t> &blocks) const {
    std::vector<std::uint64_t> sums;
    sums.reserve(sections_.size());
    // f(data, size) over a section's bytes in order, zero pieces included.
    static const char zeros[4096] = {};
    auto for_each_piece = [](const Section &s, auto f) {
        for (const Piece &piece : s.pieces) {
            if (piece.data != nullptr) {
                f(piece.data, piece.bytes);
                continue;
            }
            for (std::size_t left = piece.bytes; left > 0;) {
                const std::size_t n = std::min(left, sizeof zeros);
                f(zeros, n);
                left -= n;
            }
        }
    };
    for (const Section &s : sections_) {
        // The same limit as in block_count() and in the flag set by write(); the three must change
        // together.
        if (s.bytes <= block_size) {
            Xxh64Stream checksum;
            for_each_piece(s, [&](const char *p, std::size_t n) { checksum.update(p, n); });
            sums.push_back(checksum.digest());
            continue;
        }
        // A checksum per block, pieces cut at the block boundaries; the
        // table's checksum of a bulk section is that of its block checksums.
        const std::size_t first = blocks.size();
        Xxh64Stream block;
        std::uint64_t in_block = 0;
        for_each_piece(s, [&](const char *p, std::size_t n) {
            while (n > 0) {
                // Pieces need not end where blocks do. Two pieces of 3000 bytes: the second gives
                // 1096 to fill the first block, and its other 1904 start the next.
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, block_size - in_block));
                block.update(p, take);
                p += take;
                n -= take;
                in_block += take;
                if (in_block == block_size) {
                    blocks.push_back(block.digest());
                    block = Xxh64Stream();
                    in_block = 0;
                }
            }
        });
        // The short last block. A section that is a whole number of blocks leaves nothing here, so
        // no checksum of an empty block is added.
        if (in_block > 0) {
            blocks.push_back(block.digest());
        }
        sums.push_back(xxh64(blocks.data() + first, 8 * (blocks.size() - first)));
    }
    return sums;
}

// Reads the sections' memory twice, for the checksums and then for the bytes, so it must not
// change during the call. The sink may be handed a length of 0 where no padding is needed.
void IndexWriter::write(const std::function<void(const void *, std::size_t)> &sink) const {
    std::vector<std::uint64_t> blocks;
    blocks.reserve(block_count());
    const std::vector<std::uint64_t> sums = checksums(blocks);
    // The table, with each section's place and checksum; the block checksums
    // come last.
    const std::size_t count = sections_.size() + 1;
    std::vector<char> table(count * entry_size, 0);
    std::uint64_t offset = padded(header_size + table.size());
    // Each call moves `offset` past the section it records, so calls must follow the order in
    // which the bytes are written below.
    auto entry = [&](std::size_t i, const std::string &name, Kind kind, std::uint64_t bytes, std::uint64_t digest,
                     std::uint32_t flags) {
        const std::size_t at = i * entry_size;
        const auto kind_number = static_cast<std::uint32_t>(kind);
        put(table, at, name.data(), name.size());
        put(table, at + 32, &offset, 8);
        put(table, at + 40, &bytes, 8);
        put(table, at + 48, &digest, 8);
        put(table, at + 56, &kind_number, 4);
        put(table, at + 60, &flags, 4);
        offset += padded(bytes);
    };
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        const Section &s = sections_[i];
        entry(i, s.name, s.kind, s.bytes, sums[i], s.bytes > block_size ? flag_bulk : 0);
    }
    // Recorded with no flag even when larger than a block, and also when there are no bulk
    // sections: the reader demands both.
    entry(sections_.size(), blocks_section, Kind::u64, 8 * blocks.size(), xxh64(blocks.data(), 8 * blocks.size()),
          0);

    std::vector<char> header(header_size, 0);
    const std::uint32_t version = format_version;
    const auto header_bytes = static_cast<std::uint32_t>(header_size);
    const auto section_count = static_cast<std::uint32_t>(count);
    const std::uint64_t table_offset = header_size;
    // After the last entry `offset` stands behind the padded block checksums, which is the end of
    // the file.
    const std::uint64_t file_size = offset;
    const std::uint64_t table_checksum = xxh64(table.data(), table.size());
    const std::uint64_t block_bytes = block_size;
    put(header, 0, magic, 8);
    put(header, 8, &version, 4);
    put(header, 12, &header_bytes, 4);
    // Cut to 23 bytes, so the 24-byte field keeps a closing zero and the section count at 40 is
    // not touched.
    put(header, 16, class_.data(), std::min(class_.size(), class_size - 1));
    put(header, 40, &section_count, 4);
    put(header, 48, &table_offset, 8);
    put(header, 56, &file_size, 8);
    put(header, 64, &table_checksum, 8);
    put(header, 72, &block_bytes, 8);
    // Covers the first 120 bytes, so every other field must be in place before it is computed.
    const std::uint64_t header_checksum = xxh64(header.data(), header_size - 8);
    put(header, header_size - 8, &header_checksum, 8);

    static const char zeros[alignment] = {};
    sink(header.data(), header.size());
    sink(table.data(), table.size());
    std::uint64_t written = header_size + table.size();
    sink(zeros, padded(written) - written);
    for (const Section &s : sections_) {
        for (const Piece &piece : s.pieces) {
            if (piece.data != nullptr) {
                sink(piece.data, piece.bytes);
                continue;
            }
            static const char zero_piece[4096] = {};
            for (std::size_t left = piece.bytes; left > 0;) {
                const std::size_t n = std::min(left, sizeof zero_piece);
                sink(zero_piece, n);
                left -= n;
            }
        }
        // The offsets in the table count on this padding: 10000 bytes are followed by 48 zeros. It
        // is always less than `alignment`, so `zeros` is long enough.
        sink(zeros, padded(s.bytes) - s.bytes);
    }
    if (!blocks.empty()) {
        sink(blocks.data(), 8 * blocks.size());
        sink(zeros, padded(8 * blocks.size()) - 8 * blocks.size());
    }
}

// ---------------------------------------------------------------------------
// Reading.

// The checks of one bulk section of a mapped file: each block's checksum the
// first time anything reads it. A version 1 file has one block per section,
// its checksum the section's own.
class SectionGuard final : public ArrayGuard {
public:
    // `begin` and `block_sums` are borrowed from the file's bytes, which must outlive the guard;
    // Guarded holds both. A block is 2^shift bytes.
    SectionGuard(std::string name, const char *begin, std::uint64_t size, unsigned shift, const char *block_sums,
                 std::uint64_t whole)
        : ArrayGuard(begin, size, shift),
          name_(std::move(name)),
          begin_(begin),
          size_(size),
          block_(std::uint64_t{1} << shift),
          sums_(block_sums),
          whole_(whole) {}
    ~SectionGuard() = default;

private:
    // `b` must be a block of the section, or size_ - at would wrap. The last block may be short:
    // with 10000 bytes in blocks of 4096, block 2 starts at 8192 and has 1808.
    void check_block(std::uint64_t b) const override {
        const std::uint64_t at = b * block_;
        const std::uint64_t n = std::min(block_, size_ - at);
        const std::uint64_t expected = sums_ != nullptr ? get<std::uint64_t>(sums_ + 8 * b) : whole_;
        if (xxh64(begin_ + at, n) != expected) {
            IndexImage::damaged(sums_ == nullptr ? "the checksum of section '" + name_ + "' does not match"
                                                 : "the checksum of block " + std::to_string(b) + " of section '" +
                                                       name_ + "' does not match");
        }
    }

    std::string name_;
    const char *begin_;
    std::uint64_t size_;
    std::uint64_t block_;
    const char *sums_;
    // Compared only when sums_ is null, when the section is a single block.
    std::uint64_t whole_;
};

// Defined here because destroying the guards needs the complete SectionGuard, which the header
// only declares.
IndexImage::Guarded::~Guarded() = default;
IndexImage::~IndexImage() = default;

void IndexImage::damaged(const std::string &what) { throw std::invalid_argument("Damaged index file: " + what); }

IndexImage::IndexImage(std::shared_ptr<const FileBytes> bytes, bool verify_all)
    : bytes_(std::move(bytes)), guards_(std::make_shared<Guarded>()) {
    guards_->bytes = bytes_;
    const char *data = bytes_->data;
    const std::uint64_t size = bytes_->size;
    if (size < sizeof magic || std::memcmp(data, magic, sizeof magic) != 0) {
        throw std::invalid_argument("Not a quorvex index file (no QVXINDEX header)");
    }
    if (size < header_size) {
        damaged("the header is cut short (" + std::to_string(size) + " bytes)");
    }
    // Looked at before the header's checksum, so that a file of another version is reported as
    // such and not as damaged.
    version_ = get<std::uint32_t>(data + 8);
    if (version_ < oldest_version || version_ > format_version) {
        throw std::invalid_argument("Index file of format version " + std::to_string(version_) +
                                    "; this module reads versions " + std::to_string(oldest_version) + " to " +
                                    std::to_string(format_version));
    }
    if (get<std::uint64_t>(data + header_size - 8) != xxh64(data, header_size - 8)) {
        damaged("the header's checksum does not match");
    }
    if (get<std::uint32_t>(data + 12) != header_size) {
        damaged("unexpected header size");
    }
    if (version_ == 1) {
        block_ = 64 * 1024;
    } else {
        block_ = get<std::uint64_t>(data + 72);
        // A power of two is required because guards take the block size as a shift.
        if (block_ < min_block_size || block_ > max_block_size || (block_ & (block_ - 1)) != 0) {
            damaged("a block size of " + std::to_string(block_) + " bytes");
        }
    }
    const char *name = data + 16;
    class_.assign(name, strnlen(name, class_size));
    const std::uint64_t count = get<std::uint32_t>(data + 40);
    const std::uint64_t table_offset = get<std::uint64_t>(data + 48);
    const std::uint64_t file_size = get<std::uint64_t>(data + 56);
    if (file_size != size) {
        damaged("the header gives " + std::to_string(file_size) + " bytes, the file holds " + std::to_string(size));
    }
    // Bounds the table before it is hashed below. A file of 10368 bytes has room for at most 160
    // entries.
    if (table_offset != header_size || count > (size - header_size) / entry_size) {
        damaged("the section table lies outside the file");
    }
    const char *table = data + table_offset;
    if (get<std::uint64_t>(data + 64) != xxh64(table, count * entry_size)) {
        damaged("the section table's checksum does not match");
    }
    const std::uint64_t data_start = padded(header_size + count * entry_size);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // (offset, size) of every section
    std::vector<std::string> order;                                // the names, in table order
    for (std::uint64_t i = 0; i < count; ++i) {
        const char *entry = table + i * entry_size;
        const std::string section_name(entry, strnlen(entry, name_size));
        Section s{};
        s.offset = get<std::uint64_t>(entry + 32);
        s.size = get<std::uint64_t>(entry + 40);
        s.checksum = get<std::uint64_t>(entry + 48);
        const auto kind = get<std::uint32_t>(entry + 56);
        s.flags = get<std::uint32_t>(entry + 60);
        s.kind = static_cast<Kind>(kind);
        // Must come before the division by width(), which is 0 for an unknown kind.
        if (kind < 1 || kind > 8) {
            damaged("section '" + section_name + "' has an unknown element type " + std::to_string(kind));
        }
        // The offset is compared with the file size first, so that size - s.offset cannot wrap;
        // adding offset and size instead could overflow.
        if (s.offset % alignment != 0 || s.offset < data_start || s.offset > size || s.size > size - s.offset) {
            damaged("section '" + section_name + "' lies outside the file");
        }
        if (s.size % width(s.kind) != 0) {
            damaged("section '" + section_name + "' does not hold whole elements");
        }
        // Bulk exactly when larger than a block; the block checksums never are.
        const bool bulk = s.size > block_ && section_name != blocks_section;
        // An exact comparison, so unknown flag bits are refused too. The block counts below rely
        // on the flag.
        if (s.flags != (bulk ? flag_bulk : 0)) {
            damaged("section '" + section_name + "' has flags " + std::to_string(s.flags) + " for its " +
                    std::to_string(s.size) + " bytes");
        }
        if (!sections_.emplace(section_name, s).second) {
            damaged("section '" + section_name + "' appears twice");
        }
        extents.emplace_back(s.offset, s.size);
        order.push_back(section_name);
    }
    // Once sorted by offset, comparing neighbours is enough. An empty section shares its offset
    // with the one after it and sorts first by size: (256, 0) then (256, 100) is no overlap.
    std::sort(extents.begin(), extents.end());
    for (std::size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].first < extents[i - 1].first + extents[i - 1].second) {
            damaged("two sections overlap");
        }
    }
    if (version_ >= 2) {
        const auto it = sections_.find(blocks_section);
        if (it == sections_.end() || it->second.kind != Kind::u64) {
            damaged("the block checksums are missing");
        }
        it->second.taken = true;
        // Goes by the section's own checksum, as it has no bulk flag, and must pass before any
        // block checksum is used.
        verify(blocks_section, it->second);
        block_sums_ = data + it->second.offset;
        std::uint64_t blocks = 0;
        // Follows table order, not the map's order by name. If "b" with 3 blocks stands before "a"
        // with 2, "b" starts at 0 and "a" at 3.
        for (const std::string &section_name : order) {
            const Section &s = sections_.at(section_name);
            if ((s.flags & flag_bulk) != 0) {
                first_block_[section_name] = blocks;
                blocks += (s.size + block_ - 1) / block_;
            }
        }
        // With the exact size known, every later look-up in block_sums_ stays inside the section.
        if (it->second.size != 8 * blocks) {
            damaged("the block checksums do not cover the bulk sections");
        }
        // The table's checksum of a bulk section covers its block checksums:
        // checked here, the blocks where they are read.
        for (const auto &[section_name, first] : first_block_) {
            const Section &s = sections_.at(section_name);
            if (xxh64(block_sums_ + 8 * first, 8 * ((s.size + block_ - 1) / block_)) != s.checksum) {
                damaged("the block checksums of section '" + section_name + "' do not match");
            }
        }
    }
    for (auto &[section_name, s] : sections_) {
        if (section_name == blocks_section) {
            continue;
        }
        if (section_name == padding_section) {
            s.taken = true;
        }
        // With blocks of 4096 bytes, a bulk section of 10000 is hashed now, while one of 100000
        // gets a guard unless verify_all is set.
        if (verify_all || (s.flags & flag_bulk) == 0 || s.size <= checked_at_load) {
            verify(section_name, s);
            continue;
        }
        // Version 2: blocks of the file's block size; version 1: one block, a
        // power of two at least the section's size.
        const char *sums = version_ >= 2 ? block_sums_ + 8 * first_block_.at(section_name) : nullptr;
        unsigned shift = 0;
        // Blocks of 4096 bytes give a shift of 12. A version 1 section of 100000 bytes gives 17,
        // so 131072 covers it as block 0.
        while ((std::uint64_t{1} << shift) < (version_ >= 2 ? block_ : s.size)) {
            ++shift;
        }
        guards_->guards.push_back(
            std::make_unique<SectionGuard>(section_name, data + s.offset, s.size, shift, sums, s.checksum));
        // The guard is held by pointer, so this address stays good when the vector grows.
        s.guard = guards_->guards.back().get();
    }
}

// Only looks: it does not mark the section as taken, so asking for the kind does not satisfy
// check_all_taken().
Kind IndexImage::kind_of(const std::string &name) const {
    const auto it = sections_.find(name);
    if (it == sections_.end()) {
        damaged("section '" + name + "' is missing");
    }
    return it->second.kind;
}

const IndexImage::Section &IndexImage::section(const std::string &name, Kind kind) const {
    const auto it = sections_.find(name);
    if (it == sections_.end()) {
        damaged("section '" + name + "' is missing");
    }
    if (it->second.kind != kind) {
        damaged("section '" + name + "' holds elements of another type");
    }
    // Set once name and kind have both matched; array() and scalar() come through here, and
    // check_all_taken() reads it.
    it->second.taken = true;
    return it->second;
}

// Hashes the bytes directly, without going through a guard. For bulk sections from version 2 on,
// first_block_ and block_sums_ must already be set.
void IndexImage::verify(const std::string &name, const Section &s) const {
    const char *at = bytes_->data + s.offset;
    if (version_ >= 2 && (s.flags & flag_bulk) != 0) {
        const std::uint64_t first = first_block_.at(name);
        for (std::uint64_t b = 0; b * block_ < s.size; ++b) {
            const std::uint64_t n = std::min(block_, s.size - b * block_);
            if (xxh64(at + b * block_, n) != get<std::uint64_t>(block_sums_ + 8 * (first + b))) {
                damaged("the checksum of block " + std::to_string(b) + " of section '" + name + "' does not match");
            }
        }
        // Must not fall through: the table's checksum of such a section covers its block
        // checksums, not its bytes, and would not match below.
        return;
    }
    if (xxh64(at, s.size) != s.checksum) {
        damaged("the checksum of section '" + name + "' does not match");
    }
}

// Hashes everything again, whatever was checked before, and leaves the guards in place, so
// deferred() answers as it did. The block checksums were verified on opening.
void IndexImage::verify_all() const {
    for (const auto &[name, s] : sections_) {
        if (name != blocks_section) {
            verify(name, s);
        }
    }
}

// To be called once the model's tables have all been read. The constructor marks the padding as
// taken, since no table asks for it.
void IndexImage::check_all_taken() const {
    for (const auto &[name, s] : sections_) {
        if (!s.taken) {
            damaged("section '" + name + "' belongs to no table of a " + class_ + " model");
        }
    }
}

}  // namespace quorvex::index
