// The container of index files: a header, a table of named sections, and the
// sections, each an array of little-endian fixed-width elements starting at a
// multiple of 64 bytes, so that a mapped file is used in place. Every section
// carries an XXH64 checksum; the header and the section table carry their
// own. Bulk sections (larger than a block, 64 KiB) also carry a checksum per
// block, so that a mapped file is checked block by block where it is first
// read. docs/index-format.md describes the bytes.
//
// Plain C++: no interpreter is involved in writing or reading the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/narrow_array.h"

namespace quorvex::index {

constexpr char magic[8] = {'Q', 'V', 'X', 'I', 'N', 'D', 'E', 'X'};
// The version written; versions from oldest_version on are read. Version 3
// holds postings compressed in blocks and fitted weights as their tables;
// version 4 is version 3 with document lengths of 16 or 32 bits where they
// fit (a reader of version 3 would refuse them); version 5 is version 4 with
// the postings' offsets in 16 or 32 bits where they fit, and position
// indexes counting in 16 bits from a base per 65,536 documents, and blocks'
// bounds in 16 bits; versions 1
// and 2 (raw postings, one container without block checksums and one with)
// are converted at load.
constexpr std::uint32_t format_version = 5;
constexpr std::uint32_t oldest_version = 1;
constexpr std::size_t header_size = 128;
constexpr std::size_t entry_size = 64;
constexpr std::size_t alignment = 64;
constexpr std::size_t name_size = 32;
constexpr std::size_t class_size = 24;

// Element types, as the section table records them.
enum class Kind : std::uint32_t { u8 = 1, u32 = 2, u64 = 3, f64 = 4, pair_u64 = 5, pair_u32 = 6, f32 = 7, u16 = 8 };
std::size_t width(Kind kind);
// The kind of unsigned elements of `bytes` bytes (1, 2, 4 or 8).
inline Kind unsigned_kind(std::size_t bytes) {
    return bytes == 1 ? Kind::u8 : bytes == 2 ? Kind::u16 : bytes == 4 ? Kind::u32 : Kind::u64;
}

// Sections of more than a block are bulk: they carry a checksum per block, so
// that a mapped load can check a section's blocks where something first reads
// them (version 1 files, which have no block checksums: each bulk section
// whole, when it is first read). The blocks are small, as a query reads a few
// entries of each per-term section and should not hash much more than it
// reads. Version 2 writes this block size (65536 before this one), and reads
// any power of two from min_block_size to max_block_size.
constexpr std::uint64_t block_size = 4 * 1024;
// A mapped load checks sections of at most this size at once, bulk or not:
// hashing them costs little, and a small file is then checked whole.
constexpr std::uint64_t checked_at_load = 64 * 1024;
constexpr std::uint64_t min_block_size = 4 * 1024;
constexpr std::uint64_t max_block_size = std::uint64_t{1} << 30;
constexpr std::uint32_t flag_bulk = 1;

// Sections of the container itself, not of a model: every bulk section's block
// checksums (version 2), and zero bytes that make a file as large as the
// counts in its tables require (index_model.h).
constexpr char blocks_section[] = "index.blocks";
constexpr char padding_section[] = "index.padding";

// The sections of one file, gathered from live memory (nothing is copied
// until it is written).
class IndexWriter {
public:
    explicit IndexWriter(std::string class_name) : class_(std::move(class_name)) {}

    // A section of `count` elements of `kind` at `data`, which must stay
    // alive until write(); several pieces may make one section.
    void add(const std::string &name, Kind kind, const void *data, std::size_t count);
    void append(const void *data, std::size_t count);  // one more piece of the last section
    // A section of the values, in their width.
    template <class N, class M, class W>
    void add(const std::string &name, const NarrowArray<N, M, W> &values) {
        add(name, unsigned_kind(values.width()), values.bytes(), values.size());
    }
    // Makes the file at least `bytes` long, with a section of zero bytes.
    void pad_to(std::uint64_t bytes);
    // Keeps `owner` alive until the writer goes: what added sections view.
    void keep(std::shared_ptr<void> owner) { kept_.push_back(std::move(owner)); }
    // A section of values this writer keeps.
    template <class T>
    void add_owned(const std::string &name, Kind kind, std::vector<T> values) {
        auto kept = std::make_shared<std::vector<T>>(std::move(values));
        kept_.push_back(kept);
        add(name, kind, kept->data(), kept->size());
    }

    // The whole file's size, and its bytes, handed to `sink` in order.
    std::uint64_t size() const;
    void write(const std::function<void(const void *, std::size_t)> &sink) const;

private:
    struct Piece {
        const char *data;  // nullptr: zero bytes
        std::size_t bytes;
    };
    struct Section {
        std::string name;
        Kind kind;
        std::uint32_t flags;
        std::vector<Piece> pieces;
        std::uint64_t bytes = 0;
    };
    // Each section's table checksum, and the block checksums of the bulk ones.
    std::vector<std::uint64_t> checksums(std::vector<std::uint64_t> &blocks) const;
    std::uint64_t block_count() const;

    std::string class_;
    std::vector<Section> sections_;
    std::vector<std::shared_ptr<void>> kept_;
};

// The bytes of a whole file, kept alive as long as any array views them.
struct FileBytes {
    virtual ~FileBytes() = default;
    const char *data = nullptr;
    std::uint64_t size = 0;
};

class SectionGuard;

// A file whose header and section table were checked: every section lies in
// the file, is aligned, holds whole elements of its kind, overlaps no other,
// and has a unique name. Arrays of its sections view the file's bytes.
class IndexImage {
public:
    // Checks the header and the table, and the checksums of the sections that
    // are not bulk; with verify_all, of every section, and otherwise the
    // arrays of bulk sections carry a guard that checks each block (each
    // section, in version 1) before it is first read. Throws
    // std::invalid_argument saying what is wrong.
    IndexImage(std::shared_ptr<const FileBytes> bytes, bool verify_all);
    ~IndexImage();

    const std::string &class_name() const { return class_; }
    std::uint32_t version() const { return version_; }
    // Whether some bytes are left to be checked where they are first read.
    bool deferred() const { return !guards_->guards.empty(); }
    // Whether every byte was checked at load.
    bool verified() const { return !deferred(); }
    bool has(const std::string &name) const { return sections_.count(name) != 0; }
    // The element type of a section; throws when it is missing.
    Kind kind_of(const std::string &name) const;
    // A section's elements; throws when it is missing or of another kind.
    template <class T>
    Array<T> array(const std::string &name, Kind kind) const {
        const Section &s = section(name, kind);
        return Array<T>::view(reinterpret_cast<const T *>(bytes_->data + s.offset), s.size / sizeof(T), guards_,
                              s.guard);
    }
    template <class T>
    T scalar(const std::string &name, Kind kind) const {
        const Section &s = section(name, kind);
        if (s.size != sizeof(T)) {
            damaged("section '" + name + "' holds " + std::to_string(s.size) + " bytes, not one value");
        }
        return *reinterpret_cast<const T *>(bytes_->data + s.offset);
    }
    // A section of unsigned values in any of the three widths of `out`: of
    // the kind the file records, which must be one of them.
    template <class N, class M, class W>
    void read(const std::string &name, NarrowArray<N, M, W> &out) const {
        const Kind kind = kind_of(name);
        if (kind == unsigned_kind(sizeof(N))) {
            out = NarrowArray<N, M, W>(array<N>(name, kind));
        } else if (kind == unsigned_kind(sizeof(M))) {
            out = NarrowArray<N, M, W>(array<M>(name, kind));
        } else {
            out = NarrowArray<N, M, W>(array<W>(name, unsigned_kind(sizeof(W))));  // another kind is refused there
        }
    }

    // Verifies the checksum of every section.
    void verify_all() const;
    std::uint64_t file_size() const { return bytes_->size; }
    // Throws unless every section was asked for (by array() or scalar()): a
    // file holding a section no reader takes is not one this module
    // wrote, and its bytes would stay unchecked.
    void check_all_taken() const;

    [[noreturn]] static void damaged(const std::string &what);

private:
    struct Section {
        Kind kind;
        std::uint32_t flags;
        std::uint64_t offset;
        std::uint64_t size;
        std::uint64_t checksum;
        const ArrayGuard *guard = nullptr;
        mutable bool taken = false;
    };
    // The file's bytes and the guards of its bulk sections, kept alive by
    // every array that views them.
    struct Guarded {
        std::shared_ptr<const FileBytes> bytes;
        std::vector<std::unique_ptr<SectionGuard>> guards;
        ~Guarded();
    };
    const Section &section(const std::string &name, Kind kind) const;
    void verify(const std::string &name, const Section &s) const;

    std::shared_ptr<const FileBytes> bytes_;
    std::shared_ptr<Guarded> guards_;
    std::string class_;
    std::uint32_t version_ = 0;
    std::uint64_t block_ = 0;  // the block size of bulk sections
    const char *block_sums_ = nullptr;  // version 2: every bulk section's block checksums, in table order
    std::map<std::string, Section> sections_;
    // Where each bulk section's block checksums start in block_sums_ (version 2).
    std::map<std::string, std::uint64_t> first_block_;
};

}  // namespace quorvex::index
