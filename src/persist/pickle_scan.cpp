#include "persist/pickle_scan.h"

#include <limits>
#include <optional>

namespace quorvex::persist {

namespace {

// Opcode bytes, with the names pickletools gives them.
enum : unsigned char {
    MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2', FLOAT = 'F', INT = 'I', BININT = 'J',
    BININT1 = 'K', LONG = 'L', BININT2 = 'M', NONE = 'N', PERSID = 'P', BINPERSID = 'Q', REDUCE = 'R',
    STRING = 'S', BINSTRING = 'T', SHORT_BINSTRING = 'U', UNICODE = 'V', BINUNICODE = 'X', APPEND = 'a',
    BUILD = 'b', GLOBAL = 'c', DICT = 'd', EMPTY_DICT = '}', APPENDS = 'e', GET = 'g', BINGET = 'h',
    INST = 'i', LONG_BINGET = 'j', LIST = 'l', EMPTY_LIST = ']', OBJ = 'o', PUT = 'p', BINPUT = 'q',
    LONG_BINPUT = 'r', SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u', BINFLOAT = 'G',
    // protocol 2
    PROTO = 0x80, NEWOBJ = 0x81, EXT1 = 0x82, EXT2 = 0x83, EXT4 = 0x84, TUPLE1 = 0x85, TUPLE2 = 0x86,
    TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b,
    // protocol 3
    BINBYTES = 'B', SHORT_BINBYTES = 'C',
    // protocol 4
    SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e, EMPTY_SET = 0x8f, ADDITEMS = 0x90,
    FROZENSET = 0x91, NEWOBJ_EX = 0x92, STACK_GLOBAL = 0x93, MEMOIZE = 0x94, FRAME = 0x95,
    // protocol 5
    BYTEARRAY8 = 0x96, NEXT_BUFFER = 0x97, READONLY_BUFFER = 0x98,
};

// How an opcode's argument is laid out.
enum class Arg {
    none,
    line,            // text up to a newline (protocol 0)
    two_lines,       // a module and a name, each up to a newline
    fixed,           // `width` bytes, little-endian
    counted,         // a little-endian length of `width` bytes, then that many bytes
    counted_signed,  // the same with a signed length
};

struct Shape {
    const char *name;
    Arg arg = Arg::none;
    unsigned width = 0;
    // Opcodes that construct, call or look up something: a file of plain values
    // never holds one. GLOBAL, INST and STACK_GLOBAL are refused in apply(),
    // once the name they look up is known.
    bool forbidden = false;
};

std::optional<Shape> shape_of(unsigned char code) {
    switch (code) {
        case MARK: return Shape{"MARK"};
        case STOP: return Shape{"STOP"};
        case POP: return Shape{"POP"};
        case POP_MARK: return Shape{"POP_MARK"};
        case DUP: return Shape{"DUP"};
        case FLOAT: return Shape{"FLOAT", Arg::line};
        case INT: return Shape{"INT", Arg::line};
        case BININT: return Shape{"BININT", Arg::fixed, 4};
        case BININT1: return Shape{"BININT1", Arg::fixed, 1};
        case LONG: return Shape{"LONG", Arg::line};
        case BININT2: return Shape{"BININT2", Arg::fixed, 2};
        case NONE: return Shape{"NONE"};
        case PERSID: return Shape{"PERSID", Arg::line, 0, true};
        case BINPERSID: return Shape{"BINPERSID", Arg::none, 0, true};
        case REDUCE: return Shape{"REDUCE", Arg::none, 0, true};
        case STRING: return Shape{"STRING", Arg::line};
        case BINSTRING: return Shape{"BINSTRING", Arg::counted_signed, 4};
        case SHORT_BINSTRING: return Shape{"SHORT_BINSTRING", Arg::counted, 1};
        case UNICODE: return Shape{"UNICODE", Arg::line};
        case BINUNICODE: return Shape{"BINUNICODE", Arg::counted, 4};
        case APPEND: return Shape{"APPEND"};
        case BUILD: return Shape{"BUILD", Arg::none, 0, true};
        case GLOBAL: return Shape{"GLOBAL", Arg::two_lines};
        case DICT: return Shape{"DICT"};
        case EMPTY_DICT: return Shape{"EMPTY_DICT"};
        case APPENDS: return Shape{"APPENDS"};
        case GET: return Shape{"GET", Arg::line};
        case BINGET: return Shape{"BINGET", Arg::fixed, 1};
        case INST: return Shape{"INST", Arg::two_lines};
        case LONG_BINGET: return Shape{"LONG_BINGET", Arg::fixed, 4};
        case LIST: return Shape{"LIST"};
        case EMPTY_LIST: return Shape{"EMPTY_LIST"};
        case OBJ: return Shape{"OBJ", Arg::none, 0, true};
        case PUT: return Shape{"PUT", Arg::line};
        case BINPUT: return Shape{"BINPUT", Arg::fixed, 1};
        case LONG_BINPUT: return Shape{"LONG_BINPUT", Arg::fixed, 4};
        case SETITEM: return Shape{"SETITEM"};
        case TUPLE: return Shape{"TUPLE"};
        case EMPTY_TUPLE: return Shape{"EMPTY_TUPLE"};
        case SETITEMS: return Shape{"SETITEMS"};
        case BINFLOAT: return Shape{"BINFLOAT", Arg::fixed, 8};
        case PROTO: return Shape{"PROTO", Arg::fixed, 1};
        case NEWOBJ: return Shape{"NEWOBJ", Arg::none, 0, true};
        case EXT1: return Shape{"EXT1", Arg::fixed, 1, true};
        case EXT2: return Shape{"EXT2", Arg::fixed, 2, true};
        case EXT4: return Shape{"EXT4", Arg::fixed, 4, true};
        case TUPLE1: return Shape{"TUPLE1"};
        case TUPLE2: return Shape{"TUPLE2"};
        case TUPLE3: return Shape{"TUPLE3"};
        case NEWTRUE: return Shape{"NEWTRUE"};
        case NEWFALSE: return Shape{"NEWFALSE"};
        case LONG1: return Shape{"LONG1", Arg::counted, 1};
        case LONG4: return Shape{"LONG4", Arg::counted_signed, 4};
        case BINBYTES: return Shape{"BINBYTES", Arg::counted, 4};
        case SHORT_BINBYTES: return Shape{"SHORT_BINBYTES", Arg::counted, 1};
        case SHORT_BINUNICODE: return Shape{"SHORT_BINUNICODE", Arg::counted, 1};
        case BINUNICODE8: return Shape{"BINUNICODE8", Arg::counted, 8};
        case BINBYTES8: return Shape{"BINBYTES8", Arg::counted, 8};
        case EMPTY_SET: return Shape{"EMPTY_SET"};
        case ADDITEMS: return Shape{"ADDITEMS"};
        case FROZENSET: return Shape{"FROZENSET"};
        case NEWOBJ_EX: return Shape{"NEWOBJ_EX", Arg::none, 0, true};
        case STACK_GLOBAL: return Shape{"STACK_GLOBAL"};
        case MEMOIZE: return Shape{"MEMOIZE"};
        case FRAME: return Shape{"FRAME", Arg::fixed, 8};
        case BYTEARRAY8: return Shape{"BYTEARRAY8", Arg::counted, 8};
        // Out-of-band buffers come from the caller of pickle.loads, never from a file.
        case NEXT_BUFFER: return Shape{"NEXT_BUFFER", Arg::none, 0, true};
        case READONLY_BUFFER: return Shape{"READONLY_BUFFER"};
        default: return std::nullopt;
    }
}

const char *name_of(unsigned char code) { return shape_of(code)->name; }

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

std::uint64_t little_endian(std::string_view data, std::size_t at, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        value |= std::uint64_t{static_cast<unsigned char>(data[at + i])} << (8 * i);
    }
    return value;
}

// The decimal memo index of a protocol 0 GET or PUT, as a pickler writes it:
// digits, here with trailing blanks allowed (a "\r\n" line end). Anything else,
// or a number too large for 64 bits, gives kMax, which no memo check accepts.
std::uint64_t memo_index(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        return kMax;
    }
    std::uint64_t value = 0;
    for (char c : line) {
        if (c < '0' || c > '9' || value > (kMax - 9) / 10) {
            return kMax;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string at_byte(std::size_t at) { return " at byte " + std::to_string(at); }

std::string hex_byte(unsigned char code) {
    const char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[code >> 4] + digits[code & 15];
}

// The number of values a string counts for. Converting a term copies its bytes,
// so a long str counts one more per 64 bytes; a pickler writes each term once
// and refers to it again through the memo (2 to 5 bytes), so the terms a model
// file shares across its tables stay within the bound. Bytes and bytearray count
// one per byte: a bytearray converts as a list of numbers, and no model or
// corpus file the module writes holds either.
constexpr std::uint64_t kTextBytesPerValue = 64;
std::uint64_t text_weight(std::uint64_t size) { return 1 + size / kTextBytesPerValue; }
std::uint64_t bytes_weight(std::uint64_t size) { return saturating_add(1, size); }

// The slack of the bound on a stream's values: a tiny pickle (an int is five
// bytes) must not be refused for its fixed opcodes.
constexpr std::uint64_t kSlackValues = 64;

}  // namespace

void PickleScanner::refuse(const std::string &message) const {
    throw PickleRefused(PickleRefused::Kind::refused, message);
}

void PickleScanner::underflow(const Opcode &op) const {
    refuse(std::string("unpickling stack underflow: ") + name_of(op.code) + at_byte(op.at) +
           " finds too few values above its mark");
}

// The unpickler's fence: an opcode takes its values from above the last mark.
void PickleScanner::require(const Opcode &op, std::size_t items) const {
    if (stack_.size() - fence() < items) {
        underflow(op);
    }
}

// Pops the last mark and returns the stack height it recorded.
std::size_t PickleScanner::pop_mark(const Opcode &op) {
    if (marks_.empty()) {
        refuse(std::string("could not find MARK for ") + name_of(op.code) + at_byte(op.at));
    }
    const std::size_t height = marks_.back();
    marks_.pop_back();
    return height;
}

PickleScanner::Value PickleScanner::scalar(std::uint64_t weight) const {
    Value value;
    value.kind = Kind::scalar;
    value.weight = weight;
    return value;
}

PickleScanner::Value PickleScanner::container(Kind kind, const Opcode &op) {
    if (node_weight_.size() >= std::numeric_limits<std::uint32_t>::max()) {
        refuse(std::string("too many containers: ") + name_of(op.code) + at_byte(op.at));
    }
    Value value;
    value.kind = kind;
    value.node = static_cast<std::uint32_t>(node_weight_.size());
    node_weight_.push_back(1);  // the container itself
    return value;
}

// A scalar adds its weight to the container at once; a container is linked, and
// its weight summed at STOP, when everything later put into it is known.
void PickleScanner::add(const Value &into, const Value &item) {
    if (item.kind == Kind::scalar || item.kind == Kind::text) {
        node_weight_[into.node] = saturating_add(node_weight_[into.node], item.weight);
    } else {
        edges_.emplace_back(into.node, item.node);
    }
}

// A pickler numbers its memo entries 0, 1, 2... as it stores them, and every
// store follows the opcode that pushed the value stored, so an index is always
// below the number of opcodes before it. A larger index can only be made up: the
// unpickler would grow its memo table to that index (gigabytes for an index of
// 2**28 in a 9-byte file). The bound keeps the table within the stream's size.
void PickleScanner::store(const Opcode &op, std::uint64_t index) {
    if (index >= opcodes_) {
        refuse("memo index " + (index == kMax ? std::string("'") + std::string(op.line) + "'" : std::to_string(index)) +
               at_byte(op.at) + " is out of range: " + std::to_string(opcodes_) + " opcodes precede it");
    }
    put(index);
}

void PickleScanner::put(std::uint64_t index) {
    if (index >= memo_.size()) {
        memo_.resize(index + 1);
    }
    if (memo_[index].kind == Kind::absent) {
        ++memo_len_;
    }
    memo_[index] = stack_.back();
}

const PickleScanner::Value &PickleScanner::fetch(const Opcode &op, std::uint64_t index) const {
    if (index >= memo_.size() || memo_[index].kind == Kind::absent) {
        refuse("memo index " + (index == kMax ? std::string("'") + std::string(op.line) + "'" : std::to_string(index)) +
               at_byte(op.at) + " was never stored");
    }
    return memo_[index];
}

bool PickleScanner::decode(std::string_view data, bool at_end, Opcode &op) const {
    op.at = pos_;
    op.code = static_cast<unsigned char>(data[pos_]);
    const std::optional<Shape> shape = shape_of(op.code);
    if (!shape) {
        refuse("unknown opcode " + hex_byte(op.code) + at_byte(op.at));
    }
    if (shape->forbidden) {
        refuse(std::string("opcode ") + shape->name + at_byte(op.at) + " is forbidden");
    }
    // Returns false for more bytes, or refuses a stream that has no more.
    auto cut = [&](const std::string &what) {
        if (at_end) {
            refuse(std::string("pickle data was truncated: ") + shape->name + at_byte(op.at) + " " + what);
        }
        return false;
    };
    const std::size_t arg = op.at + 1;
    const std::size_t left = data.size() - arg;
    switch (shape->arg) {
        case Arg::none:
            op.size = 1;
            return true;
        case Arg::line:
        case Arg::two_lines: {
            const std::size_t end = data.find('\n', arg);
            if (end == std::string_view::npos) {
                return cut("has no end of line");
            }
            op.line = data.substr(arg, end - arg);
            op.size = end + 1 - op.at;
            if (shape->arg == Arg::two_lines) {
                const std::size_t end2 = data.find('\n', end + 1);
                if (end2 == std::string_view::npos) {
                    return cut("has no second line");
                }
                op.line2 = data.substr(end + 1, end2 - end - 1);
                op.size = end2 + 1 - op.at;
            }
            return true;
        }
        case Arg::fixed:
            if (left < shape->width) {
                return cut("needs " + std::to_string(shape->width) + " bytes, " + std::to_string(left) + " are left");
            }
            op.number = little_endian(data, arg, shape->width);
            op.size = 1 + shape->width;
            // A frame announces the bytes that follow it; the unpickler reads them
            // in one piece.
            if (op.code == FRAME && left - shape->width < op.number) {
                return cut("announces " + std::to_string(op.number) + " bytes, " +
                           std::to_string(left - shape->width) + " are left");
            }
            return true;
        case Arg::counted:
        case Arg::counted_signed: {
            if (left < shape->width) {
                return cut("needs " + std::to_string(shape->width) + " bytes of length, " + std::to_string(left) +
                           " are left");
            }
            std::uint64_t length = little_endian(data, arg, shape->width);
            if (shape->arg == Arg::counted_signed && (length & 0x80000000u) != 0) {
                refuse(std::string(shape->name) + at_byte(op.at) + " has a negative length");
            }
            if (left - shape->width < length) {
                return cut("claims " + std::to_string(length) + " bytes, " + std::to_string(left - shape->width) +
                           " are left");
            }
            op.number = length;
            op.payload_at = arg + shape->width;
            op.size = 1 + shape->width + static_cast<std::size_t>(length);
            return true;
        }
    }
    return true;
}

void PickleScanner::apply(const Opcode &op, std::string_view data) {
    switch (op.code) {
        case MARK:
            marks_.push_back(stack_.size());
            return;
        case POP:
            // As in the unpickler: with nothing above the last mark, POP drops the mark.
            if (stack_.size() > fence()) {
                stack_.pop_back();
            } else if (!marks_.empty()) {
                marks_.pop_back();
            } else {
                underflow(op);
            }
            return;
        case POP_MARK:
            stack_.resize(pop_mark(op));
            return;
        case DUP:
            require(op, 1);
            stack_.push_back(stack_.back());
            return;
        case FLOAT:
        case INT:
        case LONG:
        case BININT:
        case BININT1:
        case BININT2:
        case BINFLOAT:
        case LONG1:
        case LONG4:
        case NONE:
        case NEWTRUE:
        case NEWFALSE:
        case EMPTY_TUPLE:
            stack_.push_back(scalar(1));
            return;
        case STRING:
        case UNICODE:
            stack_.push_back(scalar(text_weight(op.line.size())));
            return;
        case BINSTRING:
        case SHORT_BINSTRING:  // decoded to str by the unpickler
            stack_.push_back(scalar(text_weight(op.number)));
            return;
        case BINUNICODE:
        case SHORT_BINUNICODE:
        case BINUNICODE8: {
            Value text = scalar(text_weight(op.number));
            text.kind = Kind::text;
            text.text_at = op.payload_at;
            text.text_size = op.number;
            stack_.push_back(text);
            return;
        }
        case BINBYTES:
        case SHORT_BINBYTES:
        case BINBYTES8:
        case BYTEARRAY8:
            stack_.push_back(scalar(bytes_weight(op.number)));
            return;
        case EMPTY_LIST:
            stack_.push_back(container(Kind::list, op));
            return;
        case EMPTY_DICT:
            stack_.push_back(container(Kind::dict, op));
            return;
        case EMPTY_SET:
            stack_.push_back(container(Kind::set, op));
            return;
        case LIST:
        case TUPLE:
        case FROZENSET:
        case DICT:
        case TUPLE1:
        case TUPLE2:
        case TUPLE3: {
            // A new container of the values above the mark (or the top 1 to 3).
            std::size_t first;
            if (op.code == TUPLE1 || op.code == TUPLE2 || op.code == TUPLE3) {
                const std::size_t count = op.code - TUPLE1 + 1u;
                require(op, count);
                first = stack_.size() - count;
            } else {
                first = pop_mark(op);
            }
            if (op.code == DICT && (stack_.size() - first) % 2 != 0) {
                refuse("odd number of items for DICT" + at_byte(op.at));
            }
            const Value made =
                container(op.code == LIST ? Kind::list : op.code == DICT ? Kind::dict : Kind::immutable, op);
            for (std::size_t i = first; i < stack_.size(); ++i) {
                add(made, stack_[i]);
            }
            stack_.resize(first);
            stack_.push_back(made);
            return;
        }
        case APPEND:
        case SETITEM:
        case APPENDS:
        case SETITEMS:
        case ADDITEMS: {
            // Items added to the container below them (below the mark for the
            // plural forms). Only the kinds a pickler adds to are accepted: the
            // unpickler would call the methods of anything else.
            std::size_t first;
            if (op.code == APPEND || op.code == SETITEM) {
                const std::size_t count = op.code == APPEND ? 1 : 2;
                require(op, count + 1);
                first = stack_.size() - count;
            } else {
                first = pop_mark(op);
                if (first <= fence()) {
                    underflow(op);
                }
            }
            const Kind wanted = op.code == APPEND || op.code == APPENDS   ? Kind::list
                                : op.code == SETITEM || op.code == SETITEMS ? Kind::dict
                                                                            : Kind::set;
            const Value target = stack_[first - 1];
            if (target.kind != wanted) {
                refuse(std::string(name_of(op.code)) + at_byte(op.at) + " adds to a value that is not a " +
                       (wanted == Kind::list ? "list" : wanted == Kind::dict ? "dict" : "set"));
            }
            if (op.code == SETITEMS && (stack_.size() - first) % 2 != 0) {
                refuse("odd number of items for SETITEMS" + at_byte(op.at));
            }
            for (std::size_t i = first; i < stack_.size(); ++i) {
                add(target, stack_[i]);
            }
            stack_.resize(first);
            return;
        }
        case GET:
            stack_.push_back(fetch(op, memo_index(op.line)));
            return;
        case BINGET:
        case LONG_BINGET:
            stack_.push_back(fetch(op, op.number));
            return;
        case PUT:
            require(op, 1);
            store(op, memo_index(op.line));
            return;
        case BINPUT:
        case LONG_BINPUT:
            require(op, 1);
            store(op, op.number);
            return;
        case MEMOIZE:
            // The unpickler stores at the number of entries stored so far, which
            // never exceeds the number of stores: it needs no bound of its own.
            require(op, 1);
            put(memo_len_);
            return;
        case GLOBAL:
        case INST:
            // The refusal the restricted unpickler's find_class gave before any
            // scan, in the same words.
            refuse("global '" + std::string(op.line) + "." + std::string(op.line2) + "' is forbidden");
        case STACK_GLOBAL: {
            require(op, 2);
            const Value &module = stack_[stack_.size() - 2];
            const Value &name = stack_.back();
            if (module.kind == Kind::text && name.kind == Kind::text) {
                refuse("global '" + std::string(data.substr(module.text_at, module.text_size)) + "." +
                       std::string(data.substr(name.text_at, name.text_size)) + "' is forbidden");
            }
            refuse(std::string("opcode STACK_GLOBAL") + at_byte(op.at) + " is forbidden");
        }
        case READONLY_BUFFER:
            require(op, 1);
            return;
        case PROTO:  // the unpickler itself refuses a protocol it does not know
        case FRAME:
            return;
        default:
            refuse(std::string("opcode ") + name_of(op.code) + at_byte(op.at) + " is forbidden");
    }
}

// The number of values the object expands to when every container is counted
// at each place it is reached: a sum over the graph of containers, each node
// summed once (iteratively: nesting can be as deep as the stream is long).
// Stops as soon as the sum passes `limit`; refuses a container that holds itself,
// whose expansion has no end.
std::uint64_t PickleScanner::expanded_weight(const Value &root, std::uint64_t limit) const {
    if (root.kind == Kind::scalar || root.kind == Kind::text) {
        return root.weight;
    }
    const std::size_t nodes = node_weight_.size();
    std::vector<std::size_t> first(nodes + 1, 0);
    for (const auto &edge : edges_) {
        ++first[edge.first + 1];
    }
    for (std::size_t i = 0; i < nodes; ++i) {
        first[i + 1] += first[i];
    }
    std::vector<std::uint32_t> children(edges_.size());
    {
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (const auto &edge : edges_) {
            children[next[edge.first]++] = edge.second;
        }
    }

    enum : std::uint8_t { unseen, open, done };
    std::vector<std::uint8_t> state(nodes, unseen);
    std::vector<std::uint64_t> total(nodes, 0);
    struct Frame {
        std::uint32_t node;
        std::size_t next_child;
    };
    std::vector<Frame> path;
    auto enter = [&](std::uint32_t node) {
        state[node] = open;
        total[node] = node_weight_[node];
        path.push_back({node, first[node]});
    };
    enter(root.node);
    while (!path.empty()) {
        Frame &frame = path.back();
        if (frame.next_child == first[frame.node + 1]) {
            const std::uint32_t node = frame.node;
            state[node] = done;
            path.pop_back();
            if (!path.empty()) {
                std::uint64_t &parent = total[path.back().node];
                parent = saturating_add(parent, total[node]);
                if (parent > limit) {
                    return parent;
                }
            }
            continue;
        }
        const std::uint32_t child = children[frame.next_child++];
        if (state[child] == open) {
            refuse("a container in the stream holds itself: its expansion has no end");
        }
        if (state[child] == unseen) {
            enter(child);
        } else {
            std::uint64_t &own = total[frame.node];
            own = saturating_add(own, total[child]);
            if (own > limit) {
                return own;
            }
        }
    }
    return total[root.node];
}

std::size_t PickleScanner::feed(std::string_view data, bool at_end) {
    for (;;) {
        if (pos_ >= data.size()) {
            if (!at_end) {
                return 0;
            }
            throw PickleRefused(PickleRefused::Kind::ran_out,
                                pos_ == 0 ? std::string("Ran out of input")
                                          : "Ran out of input" + at_byte(pos_) + ": the stream has no STOP opcode");
        }
        Opcode op;
        if (!decode(data, at_end, op)) {
            return 0;
        }
        // Frames as the unpickler reads them from a file: a frame's bytes
        // are read in one piece, and an opcode, or a frame, that runs past
        // its end would be read on from the file, past bytes of the frame
        // that it then never reads (the unpickler of bytes in memory, and
        // the pure-Python one, see them otherwise): what this scan checks
        // must be what the unpickler runs.
        if (in_frame_ && op.at >= frame_end_) {
            in_frame_ = false;
        }
        if (in_frame_ && op.at + op.size > frame_end_) {
            refuse(std::string("opcode ") + name_of(op.code) + at_byte(op.at) + " runs past the end of its frame" +
                   at_byte(static_cast<std::size_t>(frame_end_)));
        }
        if (op.code == FRAME) {
            if (in_frame_ && op.at + op.size != frame_end_) {
                refuse("a frame" + at_byte(op.at) + " begins before the frame it is in ends" +
                       at_byte(static_cast<std::size_t>(frame_end_)));
            }
            in_frame_ = true;
            frame_end_ = op.at + op.size + op.number;
        }
        if (op.code == STOP) {
            if (stack_.size() <= fence()) {
                underflow(op);
            }
            // A legitimate stream spends at least a byte on every value it holds
            // (a float nine, a memo reference two to five); only references to
            // shared containers make the object larger than its stream.
            const std::uint64_t length = op.at + 1;
            const std::uint64_t limit = length + kSlackValues;
            const std::uint64_t values = expanded_weight(stack_.back(), limit);
            if (values > limit) {
                refuse("pickle of " + std::to_string(length) + " bytes expands to more than " + std::to_string(limit) +
                       " values (shared containers counted at each place they are reached)");
            }
            pos_ += op.size;
            return static_cast<std::size_t>(length);
        }
        apply(op, data);
        pos_ += op.size;
        ++opcodes_;
    }
}

}  // namespace quorvex::persist
