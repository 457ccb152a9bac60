/*
 * Lays an index out as a header, a section table and the sections' bytes, with zero padding up to
 * the alignment, and checks that layout when reading. The writer collects only pointers and
 * lengths through add() and append(); write() goes over them twice, for the checksums and then for
 * the output, so the data must stay alive and unchanged until it returns. The reader works from
 * the outside in: header, table, the place of each entry, then checksums of section data. Later
 * look-ups go by name and element kind.
 */
#include "persist/index_format.h"

#include <cstring>
#include <stdexcept>

#include "core/hash.h"

namespace quorvex::index {

static_assert(sizeof(double) == 8 && sizeof(std::uint64_t) == 8, "index files hold 8-byte numbers");
// Arrays are written and read in the host's byte order: the format is
// little-endian, and so is every target the module is built for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "index files are little-endian");

namespace {


// No bounds check: the caller must keep at + size within `out`.
void put(std::vector<char> &out, std::size_t at, const void *value, std::size_t size) {
    std::memcpy(out.data() + at, value, size);
}
// Copies instead of casting the pointer, so `p` needs no alignment for T.
template <class T>
T get(const char *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Rounds up to a multiple of the alignment: 0 stays 0, an exact multiple is unchanged, and
// alignment + 1 becomes 2 * alignment.
std::uint64_t padded(std::uint64_t size) { return (size + alignment - 1) / alignment * alignment; }

}  // namespace

std::size_t width(Kind kind) {
    switch (kind) {
    case Kind::u8:
        return 1;
    case Kind::u32:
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
    // A name must be shorter than its field, so a zero from the cleared table still ends it.
    if (name.size() >= name_size) {
        throw std::length_error("Index section name too long: " + name);
    }
    Section section{name, kind, 0, {}, 0};
    sections_.push_back(std::move(section));
    append(data, count);
}

// Extends the section added last, so an add() must come first. `count` is in elements of that
// section's kind: 3 of pair_u64 make 48 bytes.
void IndexWriter::append(const void *data, std::size_t count) {
    Section &section = sections_.back();
    const std::size_t bytes = count * width(section.kind);
    // An empty piece is dropped, which lets add() open a section with a null pointer and count 0;
    // the section still gets its table entry.
    if (bytes > 0) {
        section.pieces.push_back({static_cast<const char *>(data), bytes});
        section.bytes += bytes;
    }
}

// Repeats the padding arithmetic of write(), so a change to the layout there must be made here
// too.
std::uint64_t IndexWriter::size() const {
    std::uint64_t total = padded(header_size + sections_.size() * entry_size);
    for (const Section &s : sections_) {
        total += padded(s.bytes);
    }
    return total;
}

void IndexWriter::write(const std::function<void(const void *, std::size_t)> &sink) const {
    // The table, with each section's place and checksum.
    std::vector<char> table(sections_.size() * entry_size, 0);
    std::uint64_t offset = padded(header_size + table.size());
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        const Section &s = sections_[i];
        // One running checksum over the pieces in order: how a section was split does not change
        // it, and its padding is not covered.
        Xxh64Stream checksum;
        for (const Piece &piece : s.pieces) {
            checksum.update(piece.data, piece.bytes);
        }
        const std::size_t at = i * entry_size;
        put(table, at, s.name.data(), s.name.size());
        const std::uint64_t digest = checksum.digest();
        const auto kind = static_cast<std::uint32_t>(s.kind);
        // Strictly larger: a section of exactly `bulk_bytes` is unflagged and so has its checksum
        // tested at every load.
        const std::uint32_t flags = s.bytes > bulk_bytes ? flag_bulk : 0;
        put(table, at + 32, &offset, 8);
        put(table, at + 40, &s.bytes, 8);
        put(table, at + 48, &digest, 8);
        put(table, at + 56, &kind, 4);
        put(table, at + 60, &flags, 4);
        // An empty section takes no room, so the next one gets the same offset.
        offset += padded(s.bytes);
    }
    std::vector<char> header(header_size, 0);
    const std::uint32_t version = format_version;
    const auto header_bytes = static_cast<std::uint32_t>(header_size);
    const auto count = static_cast<std::uint32_t>(sections_.size());
    const std::uint64_t table_offset = header_size;
    const std::uint64_t file_size = offset;
    const std::uint64_t table_checksum = xxh64(table.data(), table.size());
    put(header, 0, magic, 8);
    put(header, 8, &version, 4);
    put(header, 12, &header_bytes, 4);
    put(header, 16, class_.data(), std::min(class_.size(), class_size - 1));
    put(header, 40, &count, 4);
    put(header, 48, &table_offset, 8);
    put(header, 56, &file_size, 8);
    put(header, 64, &table_checksum, 8);
    // Must follow the other header fields, since it covers all the header but its own last 8
    // bytes.
    const std::uint64_t header_checksum = xxh64(header.data(), header_size - 8);
    put(header, header_size - 8, &header_checksum, 8);

    // A gap is at most alignment - 1 bytes, so this one block fills any of them.
    static const char zeros[alignment] = {};
    sink(header.data(), header.size());
    sink(table.data(), table.size());
    std::uint64_t written = header_size + table.size();
    sink(zeros, padded(written) - written);
    for (const Section &s : sections_) {
        for (const Piece &piece : s.pieces) {
            sink(piece.data, piece.bytes);
        }
        sink(zeros, padded(s.bytes) - s.bytes);
    }
}

void IndexImage::damaged(const std::string &what) { throw std::invalid_argument("Damaged index file: " + what); }

IndexImage::IndexImage(std::shared_ptr<const FileBytes> bytes, bool verify_all) : bytes_(std::move(bytes)) {
    const char *data = bytes_->data;
    const std::uint64_t size = bytes_->size;
    if (size < sizeof magic || std::memcmp(data, magic, sizeof magic) != 0) {
        throw std::invalid_argument("Not a quorvex index file (no QVXINDEX header)");
    }
    if (size < header_size) {
        damaged("the header is cut short (" + std::to_string(size) + " bytes)");
    }
    // Tested before the checksum, so that a file of another version is reported as such and not as
    // damaged. Just the two named versions pass, not a range between them.
    const auto version = get<std::uint32_t>(data + 8);
    if (version != format_version && version != oldest_version) {
        throw std::invalid_argument("Index file of format version " + std::to_string(version) +
                                    "; this module reads version " + std::to_string(format_version));
    }
    version_ = version;
    verified_ = verify_all;
    if (get<std::uint64_t>(data + header_size - 8) != xxh64(data, header_size - 8)) {
        damaged("the header's checksum does not match");
    }
    if (get<std::uint32_t>(data + 12) != header_size) {
        damaged("unexpected header size");
    }
    const char *name = data + 16;
    class_.assign(name, strnlen(name, class_size));
    const std::uint64_t count = get<std::uint32_t>(data + 40);
    const std::uint64_t table_offset = get<std::uint64_t>(data + 48);
    const std::uint64_t file_size = get<std::uint64_t>(data + 56);
    if (file_size != size) {
        damaged("the header gives " + std::to_string(file_size) + " bytes, the file holds " + std::to_string(size));
    }
    // The size test above keeps the subtraction from wrapping, and dividing bounds `count` before
    // it is used to reach into the table.
    if (table_offset != header_size || count > (size - header_size) / entry_size) {
        damaged("the section table lies outside the file");
    }
    const char *table = data + table_offset;
    if (get<std::uint64_t>(data + 64) != xxh64(table, count * entry_size)) {
        damaged("the section table's checksum does not match");
    }
    const std::uint64_t data_start = padded(header_size + count * entry_size);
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
        // Must precede the test for whole elements: width() gives 0 for an unknown kind, and a
        // remainder by 0 is undefined.
        if (kind < 1 || kind > 6) {
            damaged("section '" + section_name + "' has an unknown element type " + std::to_string(kind));
        }
        // Compares with the room left instead of adding offset and size, which could wrap. In a
        // file of 1024 bytes, offset 960 leaves 64, so a size of 65 is refused.
        if (s.offset % alignment != 0 || s.offset < data_start || s.offset > size || s.size > size - s.offset) {
            damaged("section '" + section_name + "' lies outside the file");
        }
        if (s.size % width(s.kind) != 0) {
            damaged("section '" + section_name + "' does not hold whole elements");
        }
        if (!sections_.emplace(section_name, s).second) {
            damaged("section '" + section_name + "' appears twice");
        }
    }
    // A second pass, so hashing starts only once every entry is known to lie inside the file. Bulk
    // sections are left out unless `verify_all` is set, which spares reading their pages at load.
    for (const auto &[section_name, s] : sections_) {
        if (verify_all || (s.flags & flag_bulk) == 0) {
            verify(section_name, s);
        }
    }
}

const IndexImage::Section &IndexImage::section(const std::string &name, Kind kind) const {
    const auto it = sections_.find(name);
    if (it == sections_.end()) {
        damaged("section '" + name + "' is missing");
    }
    // Size alone would not reveal a mix-up: u64, f64 and pair_u32 elements are all 8 bytes wide.
    if (it->second.kind != kind) {
        damaged("section '" + name + "' holds elements of another type");
    }
    return it->second;
}

void IndexImage::verify(const std::string &name, const Section &s) const {
    if (xxh64(bytes_->data + s.offset, s.size) != s.checksum) {
        damaged("the checksum of section '" + name + "' does not match");
    }
}

// Hashes the small sections again along with the bulk ones, and throws at the first mismatch.
void IndexImage::verify_all() const {
    for (const auto &[name, s] : sections_) {
        verify(name, s);
    }
}

}  // namespace quorvex::index
