// A check of a pickle stream before the interpreter unpickles it: a walk over
// the opcodes of protocols 0 to 5 that simulates the unpickler's stack and memo
// without building any object.
//
// It refuses what a file of plain values never needs and what makes a small file
// cost a lot: every opcode that reaches a callable, a class or the copyreg
// extension registry; unknown opcodes; memo indices that were never stored or
// that no pickler could have numbered; lengths that run past the end; and a
// stream whose object, with every shared container counted at each place it is
// reached, holds more values than the stream has bytes. Converting a loaded
// object visits each value once per place it is reached, so that bound keeps the
// conversion's work and memory proportional to the file.
//
// Plain C++ with no interpreter calls: the bytes arrive in pieces, and the walk
// stops at the STOP opcode, so a stream that never ends (a device, a FIFO) is
// refused or finished without being read to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::persist {

// Why a stream was refused, matching what the interpreter's unpickler raises for
// the same damage: EOFError for a stream that ends between two opcodes (an empty
// file, above all), pickle.UnpicklingError for everything else.
class PickleRefused : public std::runtime_error {
public:
    enum class Kind { ran_out, refused };
    PickleRefused(Kind kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class PickleScanner {
public:
    // Walks on through `data`, which holds every byte read so far (each call
    // passes the bytes of the previous one and possibly more); `at_end` says that
    // no more will come. Returns the length of the pickle, through its STOP
    // opcode, once it is complete and accepted, or 0 while more bytes are needed.
    // Throws PickleRefused.
    std::size_t feed(std::string_view data, bool at_end);

private:
    // What the simulation knows of a value: a scalar with its weight (the number
    // of values it counts for), or a container with the node that records what
    // it holds. A str read from a binary opcode also keeps where its UTF-8 bytes
    // are, so that a refused global can be named.
    enum class Kind : std::uint8_t { absent, scalar, text, list, dict, set, immutable };
    struct Value {
        Kind kind = Kind::absent;
        std::uint32_t node = 0;       // containers
        std::uint64_t weight = 0;     // scalars and text
        std::uint64_t text_at = 0;    // text: offset of its bytes in the stream
        std::uint64_t text_size = 0;  // text: their length
    };

    // One opcode as decoded, before it changes any state: a stream cut inside an
    // opcode is then simply decoded again when more bytes arrive.
    struct Opcode {
        unsigned char code;
        std::size_t at;            // offset of the opcode byte
        std::size_t size;          // the opcode byte and its argument
        std::string_view line;     // text argument (protocol 0), without its newline
        std::string_view line2;    // second text line of GLOBAL and INST
        std::uint64_t number = 0;  // binary count, length or memo index
        std::size_t payload_at = 0;
    };

    bool decode(std::string_view data, bool at_end, Opcode &op) const;
    void apply(const Opcode &op, std::string_view data);
    std::uint64_t expanded_weight(const Value &root, std::uint64_t limit) const;

    [[noreturn]] void refuse(const std::string &message) const;
    [[noreturn]] void underflow(const Opcode &op) const;
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    void require(const Opcode &op, std::size_t items) const;
    std::size_t pop_mark(const Opcode &op);
    Value scalar(std::uint64_t weight) const;
    Value container(Kind kind, const Opcode &op);
    void add(const Value &container, const Value &item);
    void store(const Opcode &op, std::uint64_t index);  // PUT: index checked
    void put(std::uint64_t index);
    const Value &fetch(const Opcode &op, std::uint64_t index) const;

    std::size_t pos_ = 0;
    std::uint64_t opcodes_ = 0;  // opcodes applied so far
    // The frame the stream is in, and where it ends: the unpickler reads a
    // frame in one piece, so each opcode lies within it, and the next frame
    // starts where it ends.
    bool in_frame_ = false;
    std::uint64_t frame_end_ = 0;
    std::vector<Value> stack_;
    std::vector<std::size_t> marks_;  // stack heights at each MARK
    std::vector<Value> memo_;
    std::uint64_t memo_len_ = 0;  // memo entries stored: MEMOIZE's index
    // Containers: the weight of their own scalars and themselves, and the
    // (container, contained container) pairs, whose graph is summed at STOP.
    std::vector<std::uint64_t> node_weight_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_;
};

}  // namespace quorvex::persist
