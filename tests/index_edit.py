"""Index files as a list of named sections that a test can change and write
back with every checksum recomputed, so that the changed bytes reach the
reader's checks of the tables themselves rather than its checksums.

    f = IndexFile.parse(path.read_bytes())
    offsets = f.values("freq.offsets")
    f.set_values("freq.offsets", [1] + offsets[1:])
    path.write_bytes(f.to_bytes())

Every version is read (a file keeps its version when written back);
`to_bytes(version=1)` writes the container of version 1 (no block checksums),
`to_bytes(version=2)` that of versions 2 and 3, which differ in their sections
(version 3: postings in blocks and fitted weights as their tables, see
src/core/freq_table.h and src/core/derived_weights.h; versions 1 and 2: raw
postings and weights by length class). docs/index-format.md describes the
bytes; checksums are XXH64 with seed 0 (the `xxhash` package when installed,
else the plain Python one below). Also a structure-aware mutator for fuzzing:
`mutate()` changes one section's contents in a way a reader must check,
keeping every checksum valid, and `mutate_bytes()` does so to a file's bytes
(the shape of a libFuzzer custom mutator).
"""

import random
import struct

MAGIC = b"QVXINDEX"
HEADER_SIZE = 128
ENTRY_SIZE = 64
ALIGNMENT = 64
BLOCK_SIZE = 64 * 1024
BLOCKS = "index.blocks"
EMPTY_SLOT = 0xFFFFFFFF

# Element type number: (struct format of one element, its width).
KINDS = {1: ("B", 1), 2: ("I", 4), 3: ("Q", 8), 4: ("d", 8), 5: ("QQ", 16), 6: ("II", 8), 7: ("f", 4), 8: ("H", 2)}
U8, U32, U64, F64, PAIR_U64, PAIR_U32, F32, U16 = 1, 2, 3, 4, 5, 6, 7, 8
UNSIGNED = (U8, U16, U32, U64)  # narrowest first
FLOAT_MAX = 3.4028234663852886e38

_MASK = 2**64 - 1

try:
    import xxhash

    def xxh64(data):
        return xxhash.xxh64_intdigest(bytes(data))
except ImportError:  # pragma: no cover - the test extra installs xxhash
    _P1, _P2, _P3, _P4, _P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                               0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5)

    def _rotl(x, r):
        return ((x << r) | (x >> (64 - r))) & _MASK

    def _round(acc, value):
        return (_rotl((acc + value * _P2) & _MASK, 31) * _P1) & _MASK

    def xxh64(data):
        data = bytes(data)
        n, p = len(data), 0
        if n >= 32:
            v = [(_P1 + _P2) & _MASK, _P2, 0, (-_P1) & _MASK]
            while p + 32 <= n:
                lanes = struct.unpack_from("<4Q", data, p)
                v = [_round(v[i], lanes[i]) for i in range(4)]
                p += 32
            h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & _MASK
            for lane in v:
                h = (((h ^ _round(0, lane)) * _P1) + _P4) & _MASK
        else:
            h = _P5
        h = (h + n) & _MASK
        while p + 8 <= n:
            h = ((_rotl(h ^ _round(0, struct.unpack_from("<Q", data, p)[0]), 27) * _P1) + _P4) & _MASK
            p += 8
        if p + 4 <= n:
            h = ((_rotl(h ^ ((struct.unpack_from("<I", data, p)[0] * _P1) & _MASK), 23) * _P2) + _P3) & _MASK
            p += 4
        while p < n:
            h = (_rotl(h ^ ((data[p] * _P5) & _MASK), 11) * _P1) & _MASK
            p += 1
        h = ((h ^ (h >> 33)) * _P2) & _MASK
        h = ((h ^ (h >> 29)) * _P3) & _MASK
        return h ^ (h >> 32)


def term_hash(term):
    """The vocabulary's hash of a term's UTF-8 bytes (docs/index-format.md)."""
    data = term.encode() if isinstance(term, str) else bytes(term)

    def fold(a, b):
        product = a * b
        return (product & _MASK) ^ (product >> 64)

    h = fold(len(data) ^ 0x9E3779B97F4A7C15, 0xA0761D6478BD642F)
    p = 0
    while len(data) - p >= 8:
        h = fold(h ^ int.from_bytes(data[p:p + 8], "little"), 0xE7037ED1A0B428DB)
        p += 8
    tail = int.from_bytes(data[p:], "little")
    return (fold(h ^ tail, 0x8EBC6AF09C88C6E3) * 0x589965CC75374CC3) & _MASK


def slot_table(terms, capacity):
    """The vocabulary's slot table for `terms` (bytes or str, in id order):
    (id, tag) pairs, linear probing from each term's hash; capacity a power of
    two (a table without an empty slot when it equals the number of terms)."""
    if len(terms) > capacity:
        raise ValueError(f"{len(terms)} terms do not fit {capacity} slots")
    slots = [(EMPTY_SLOT, 0)] * capacity
    for term_id, term in enumerate(terms):
        h = term_hash(term)
        i = h & (capacity - 1)
        while slots[i][0] != EMPTY_SLOT:
            i = (i + 1) & (capacity - 1)
        slots[i] = (term_id, h >> 32)
    return slots


def _padded(size):
    return (size + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT


class Section:
    def __init__(self, name, kind, data):
        self.name = name
        self.kind = kind
        self.data = bytes(data)


def bound16_value(h):
    """The float a 16-bit block bound stands for (the upper half of its bits)."""
    return struct.unpack("<f", struct.pack("<I", h << 16))[0]


def bound16_up(x):
    """x as a 16-bit block bound, as the module rounds one: up, NaN as 0x7FC0."""
    if x != x:
        return 0x7FC0
    bits, = struct.unpack("<I", struct.pack("<f", x))
    high = bits >> 16
    if bits & 0xFFFF and not bits >> 31:
        high += 1
    return high


def section_spans(data):
    """Where each section of a file's bytes lies: {name: (offset, size)}."""
    count, = struct.unpack_from("<I", data, 40)
    table_offset, = struct.unpack_from("<Q", data, 48)
    spans = {}
    for i in range(count):
        at = table_offset + i * ENTRY_SIZE
        name = bytes(data[at:at + 32]).rstrip(b"\0").decode()
        offset, size = struct.unpack_from("<QQ", data, at + 32)
        spans[name] = (offset, size)
    return spans


class IndexFile:
    def __init__(self, class_name, sections, version=2, block_size=BLOCK_SIZE):
        self.class_name = class_name
        self.sections = list(sections)  # in table order, the container's block checksums left out
        self.version = version
        self.block_size = block_size

    @classmethod
    def parse(cls, data):
        """The sections of a well-formed file (raises ValueError otherwise;
        checksums are not checked)."""
        try:
            return cls._parse(bytes(data))
        except (struct.error, UnicodeDecodeError, KeyError, OverflowError) as error:
            raise ValueError(f"not a well-formed index file: {error}") from error

    @classmethod
    def _parse(cls, data):
        if data[:8] != MAGIC or len(data) < HEADER_SIZE:
            raise ValueError("not an index file")
        version, = struct.unpack_from("<I", data, 8)
        class_name = data[16:40].rstrip(b"\0").decode()
        count, = struct.unpack_from("<I", data, 40)
        table_offset, = struct.unpack_from("<Q", data, 48)
        block_size = struct.unpack_from("<Q", data, 72)[0] if version >= 2 else BLOCK_SIZE
        sections = []
        for i in range(count):
            at = table_offset + i * ENTRY_SIZE
            name = data[at:at + 32].rstrip(b"\0").decode()
            offset, size, _checksum, kind, _flags = struct.unpack_from("<QQQII", data, at + 32)
            if kind not in KINDS or offset + size > len(data) or size % KINDS[kind][1]:
                raise ValueError(f"section {name!r} does not fit the file")
            if name != BLOCKS:
                sections.append(Section(name, kind, data[offset:offset + size]))
        return cls(class_name, sections, version, block_size)

    # -- sections ---------------------------------------------------------

    def names(self):
        return [s.name for s in self.sections]

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        raise KeyError(name)

    def __contains__(self, name):
        return any(s.name == name for s in self.sections)

    def values(self, name):
        """A section's elements: numbers, or tuples for the pair types."""
        s = self.section(name)
        fmt, width = KINDS[s.kind]
        items = list(struct.iter_unpack("<" + fmt, s.data))
        return items if len(fmt) > 1 else [item[0] for item in items]

    def set_values(self, name, values, kind=None):
        """Replaces a section's elements (adds the section when missing; `kind`
        changes or gives its element type). Without `kind`, unsigned elements
        too large for the section's type widen it to the narrowest that holds
        them (offsets, say, are written as narrow as they fit)."""
        if kind is None:
            kind = self.section(name).kind
            if kind in UNSIGNED and values:
                largest = max(values)
                while largest >= 2 ** (8 * KINDS[kind][1]) and kind != U64:
                    kind = UNSIGNED[UNSIGNED.index(kind) + 1]
        fmt, _ = KINDS[kind]
        packed = b"".join(struct.pack("<" + fmt, *(v if isinstance(v, tuple) else (v,))) for v in values)
        self.set_bytes(name, packed, kind)

    def set_bytes(self, name, data, kind=None):
        if name in self:
            s = self.section(name)
            s.data = bytes(data)
            if kind is not None:
                s.kind = kind
        else:
            self.sections.append(Section(name, kind if kind is not None else U8, data))

    def remove(self, name):
        self.sections = [s for s in self.sections if s.name != name]

    # -- the vocabulary -----------------------------------------------------

    def terms(self):
        text = self.section("vocab.bytes").data
        starts = self.values("vocab.starts")
        return [text[starts[i]:starts[i + 1]] for i in range(len(starts) - 1)]

    def set_terms(self, terms, capacity=None):
        """A new vocabulary (bytes or str, in id order) with a sound slot table."""
        terms = [t.encode() if isinstance(t, str) else bytes(t) for t in terms]
        starts = [0]
        for t in terms:
            starts.append(starts[-1] + len(t))
        if capacity is None:
            capacity = 1024
            while 2 * capacity < 3 * len(terms):
                capacity *= 2
        self.set_bytes("vocab.bytes", b"".join(terms), U8)
        self.set_values("vocab.starts", starts, U64)
        self.set_values("vocab.slots", slot_table(terms, capacity), PAIR_U32)

    # -- writing ------------------------------------------------------------

    def to_bytes(self, version=None):
        """The file, laid out as the module lays it out, every checksum (the
        sections', the blocks', the table's, the header's) recomputed."""
        version = self.version if version is None else version
        block = self.block_size if version >= 2 else BLOCK_SIZE
        sections = list(self.sections)
        blocks = []
        sums = []
        for s in sections:
            if version >= 2 and len(s.data) > block:
                own = [xxh64(s.data[i:i + block]) for i in range(0, len(s.data), block)]
                blocks += own
                sums.append(xxh64(struct.pack(f"<{len(own)}Q", *own)))
            else:
                sums.append(xxh64(s.data))
        entries = [(s.name, s.kind, s.data, checksum, 1 if len(s.data) > block else 0)
                   for s, checksum in zip(sections, sums)]
        if version >= 2:
            block_bytes = struct.pack(f"<{len(blocks)}Q", *blocks)
            entries.append((BLOCKS, U64, block_bytes, xxh64(block_bytes), 0))
        table = bytearray()
        body = bytearray()
        offset = _padded(HEADER_SIZE + len(entries) * ENTRY_SIZE)
        for name, kind, data, checksum, flags in entries:
            table += name.encode().ljust(32, b"\0")
            table += struct.pack("<QQQII", offset + len(body), len(data), checksum, kind, flags)
            body += data + bytes(_padded(len(data)) - len(data))
        size = offset + len(body)
        header = bytearray(HEADER_SIZE)
        header[0:8] = MAGIC
        struct.pack_into("<II", header, 8, version, HEADER_SIZE)
        header[16:40] = self.class_name.encode()[:23].ljust(24, b"\0")
        struct.pack_into("<I", header, 40, len(entries))
        struct.pack_into("<QQQ", header, 48, HEADER_SIZE, size, xxh64(table))
        if version >= 2:
            struct.pack_into("<Q", header, 72, block)
        struct.pack_into("<Q", header, HEADER_SIZE - 8, xxh64(header[:HEADER_SIZE - 8]))
        out = bytes(header) + bytes(table)
        return out + bytes(offset - len(out)) + bytes(body)


def locate(data, name):
    """(offset, size) of a section in a file's bytes, from its table."""
    count, = struct.unpack_from("<I", data, 40)
    for i in range(count):
        at = HEADER_SIZE + i * ENTRY_SIZE
        if data[at:at + 32].rstrip(b"\0").decode() == name:
            offset, size = struct.unpack_from("<QQ", data, at + 32)
            return offset, size
    raise KeyError(name)


# ---------------------------------------------------------------------------
# A structure-aware mutator: one change to one section's elements, checksums
# kept valid, for fuzzing the checks behind them.

_EDGES = [0, 1, 2, 254, 255, 256, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**53 + 1, 2**63, 2**64 - 1]


def _some_number(rng, kind, old):
    if kind == F64:
        return rng.choice([0.0, -0.0, 1.0, -1.0, float("inf"), float("nan"), 1e-310, old * 2 if old == old else 0.0])
    if kind == F32:
        return rng.choice([0.0, -0.0, 1.0, -1.0, float("inf"), float("nan"), 1e-44,
                           old * 2 if abs(old) < FLOAT_MAX / 2 else 0.0])
    top = {U8: 2**8 - 1, U16: 2**16 - 1, U32: 2**32 - 1, U64: 2**64 - 1, PAIR_U32: 2**32 - 1, PAIR_U64: 2**64 - 1}[kind]
    choice = rng.randrange(4)
    if choice == 0:
        return min(rng.choice(_EDGES), top)
    if choice == 1:
        return (old + rng.choice([-1, 1, 2, -2])) % (top + 1)
    if choice == 2:
        return rng.randrange(top + 1)
    return old ^ (1 << rng.randrange(8 if kind == U8 else 16 if kind == U16 else 32 if kind in (U32, PAIR_U32) else 64))


# Version 3 tables: changes that keep a table's shape, so that they get past
# the checks of sizes to those of contents (a block's widths and bits against
# its neighbours, a weight or a bound against the postings).

def _tables(index_file, last):
    """The prefixes of the tables that have a section named prefix + last."""
    return [s.name[:-len(last)] for s in index_file.sections if s.name.endswith(last)]


def _nudge(rng, value, top):
    return min(max(value + rng.choice([-2, -1, 1, 2, 128, -128]), 0), top)


def _set_one(index_file, name, rng, change):
    """Element i of section `name` set to change(old, i, elements), kept
    within what its type holds."""
    if name not in index_file:
        return None
    values = index_file.values(name)
    if not values:
        return None
    i = rng.randrange(len(values))
    value = change(values[i], i, values)
    kind = index_file.section(name).kind
    if kind in UNSIGNED:
        value = min(max(int(value), 0), 2 ** (8 * KINDS[kind][1]) - 1)
    elif kind == F32 and abs(value) > FLOAT_MAX and value == value and abs(value) != float("inf"):
        value = float("inf") if value > 0 else float("-inf")
    values[i] = value
    index_file.set_values(name, values)
    return f"{name}: element {i} set to {value}"


def as_version(f, version):
    """The sections of a file of this module's version, changed to what the
    given older version (3 or 4) holds in their place: offsets in 64 bits,
    position indexes with a 32-bit count per word, blocks' bounds as floats
    (and, for version 3,
    document lengths in 64 bits). Changes `f` and sets its version."""
    for s in list(f.sections):
        if s.name.endswith((".offsets", ".block_at")) and s.kind in UNSIGNED:
            f.set_values(s.name, f.values(s.name), U64)
        if s.name.endswith(".index_base"):
            table = s.name[: -len(".index_base")]
            base, before = f.values(s.name), f.values(table + ".index_before")
            words = -(-f.values(table + ".documents")[0] // 64)
            bases = -(-words // 1024)
            counts = [base[k * bases + w // 1024] + before[k * words + w]
                      for k in range(len(before) // words if words else 0) for w in range(words)]
            f.set_values(table + ".index_before", counts, U32)
            f.sections.remove(f.section(s.name))
    for s in list(f.sections):
        if s.name.endswith(".block_max") and s.kind == U16:
            f.set_values(s.name, [bound16_value(h) for h in f.values(s.name)], F32)
    if version <= 3 and "dl" in f:
        f.set_values("dl", f.values("dl"), U64)
    f.version = version
    return f


def _mutate_postings(index_file, table, rng):
    """One change to the postings `table` (its prefix): a block's widths,
    packed bits, last document or place, a term's offsets or blocks, the form
    of its term list, its documents."""
    f = index_file
    at = f.values(table + ".block_at")
    blocks = len(at) - 1
    choice = rng.randrange(8)
    if choice <= 2 and blocks > 0:
        data = f.values(table + ".data")
        b = rng.randrange(blocks)
        if choice == 0:  # a width byte: gaps 0..32, counts 0..64 are possible
            i = at[b] + rng.randrange(2)
            if i >= len(data):
                return None
            data[i] = rng.choice([0, 1, 31, 32, 33, 63, 64, 65, 255, rng.randrange(256), data[i] ^ 1])
            what = f"{table}.data: a width of block {b} set to {data[i]}"
        else:  # a bit of the packed gaps or counts
            if at[b + 1] - at[b] <= 2 or at[b + 1] > len(data):
                return None
            i = rng.randrange(at[b] + 2, at[b + 1])
            data[i] ^= 1 << rng.randrange(8)
            what = f"{table}.data: a packed bit of block {b} flipped"
        f.set_values(table + ".data", data)
        return what
    if choice == 3:
        documents = f.values(table + ".documents")[0] if f.values(table + ".documents") else 0
        return _set_one(f, table + ".block_last", rng, lambda v, i, vs: rng.choice(
            [_nudge(rng, v, 2**32 - 1), max(documents - 1, 0), min(documents, 2**32 - 1), vs[i - 1] if i else 0]))
    if choice == 4:
        return _set_one(f, table + ".block_at", rng, lambda v, i, vs: _nudge(rng, v, 2**64 - 1))
    if choice == 5:
        return _set_one(f, table + ".offsets", rng, lambda v, i, vs: _nudge(rng, v, 2**64 - 1))
    if choice == 6:  # the ids 0, 1, 2, ... said or listed
        identity = f.values(table + ".identity")
        if identity == [1]:
            ids = list(range(len(f.values(table + ".offsets")) - 1))
            if rng.randrange(2):
                f.set_values(table + ".identity", [0])
                if ids and rng.randrange(2):
                    ids[rng.randrange(len(ids))] += rng.choice([1, 2**20])
                f.set_values(table + ".terms", [min(i, 2**32 - 1) for i in ids])
                return f"{table}: terms listed"
            f.set_values(table + ".terms", ids[:1] or [0])
            return f"{table}: terms both listed and said"
        f.set_values(table + ".identity", [1])
        return f"{table}: listed terms said to be 0, 1, 2, ..."
    return _set_one(f, table + ".documents", rng, lambda v, i, vs: rng.choice(
        [max(v - 1, 0), v + 1, 2**32, 2**40, 2**64 - 1]))


def _mutate_derived(index_file, table, rng):
    """One change to the derived weights `table` (its prefix): a document's
    class, a weight, a large count or its place, a background document, a
    bound, a position index's place or word, the mode."""
    f = index_file
    classes = len(f.values(table + ".dense")) // 16
    choice = rng.randrange(10)
    if choice == 0:
        return _set_one(f, table + ".class_of_doc", rng, lambda v, i, vs: rng.choice(
            [classes, max(classes - 1, 0), v ^ 1, 2**32 - 1]))
    if choice == 1:  # a weight, which the bounds must then disagree with
        return _set_one(f, table + rng.choice([".dense", ".large_values"]), rng, lambda v, i, vs: rng.choice(
            [v * 2 if v == v else 1.0, -v, float("nan"), float("inf"), 0.0]))
    if choice == 2:
        return _set_one(f, table + ".large_counts", rng, lambda v, i, vs: rng.choice([v + 1, v - 1, 15, 2**64 - 1]))
    if choice == 3:
        return _set_one(f, table + ".large_offsets", rng, lambda v, i, vs: _nudge(rng, v, 2**64 - 1))
    if choice == 4:
        return _set_one(f, table + ".background_docs", rng, lambda v, i, vs: rng.choice(
            [_nudge(rng, v, 2**32 - 1), vs[i - 1] if i else 2**32 - 1]))
    if choice == 5:  # a bound lower, higher or no number
        name = table + rng.choice([".term_max", ".block_max"])
        if name in f and f.section(name).kind == U16:  # bounds in 16 bits
            return _set_one(f, name, rng, lambda v, i, vs: bound16_up(rng.choice(
                [bound16_value(v) / 2, bound16_value(v) * 2 + 1.0, float("nan"), -1.0, 0.0])))
        return _set_one(f, name, rng, lambda v, i, vs: rng.choice(
            [v / 2, v * 2 + 1.0, float("nan"), -1.0, 0.0]))
    if choice == 6:
        return _set_one(f, table + ".index_places", rng, lambda v, i, vs: rng.choice(
            [_nudge(rng, v, 2**32 - 1), vs[i - 1] if i else v + 1]))
    if choice == 7:
        return _set_one(f, table + ".index_bits", rng, lambda v, i, vs: v ^ (1 << rng.randrange(64)))
    if choice == 8:
        return _set_one(f, table + rng.choice([".index_before", ".index_base"]), rng,
                        lambda v, i, vs: _nudge(rng, v, 2**32 - 1))
    name = table + rng.choice([".presence", ".postings_of_freq", ".derived", ".documents"])
    return _set_one(f, name, rng, lambda v, i, vs: rng.choice([v ^ 1, v + 1, 2, 2**40]))


def mutate(index_file, rng=None):
    """Changes one section of `index_file` in place, as an attacker with a
    checksum calculator would: an element set to an edge value or nudged, two
    elements swapped, one dropped or repeated, or the section emptied; in a
    version 3 file, half the time a change that keeps a table's shape, to the
    postings' blocks, the derived weights, the bounds or the position
    indexes. Returns a description of the change."""
    rng = rng or random.Random()
    if index_file.version >= 3 and rng.randrange(2):
        kinds = [(_mutate_postings, t) for t in _tables(index_file, ".block_at")]
        # Version 1 and 2 weights have a class per document too, but no .dense.
        kinds += [(_mutate_derived, t) for t in _tables(index_file, ".class_of_doc") if t + ".dense" in index_file]
        if kinds:
            change, table = rng.choice(kinds)
            what = change(index_file, table, rng)
            if what is not None:
                return what
    s = rng.choice(index_file.sections)
    items = index_file.values(s.name)
    pair = len(KINDS[s.kind][0]) > 1
    choice = rng.randrange(6)
    if not items or choice == 5:
        index_file.set_values(s.name, [] if items else [(0, 0) if pair else 0])
        return f"{s.name}: emptied" if items else f"{s.name}: one element"
    i = rng.randrange(len(items))
    if choice <= 1:
        if pair:
            half = rng.randrange(2)
            values = list(items[i])
            values[half] = _some_number(rng, s.kind, values[half])
            items[i] = tuple(values)
        else:
            items[i] = _some_number(rng, s.kind, items[i])
        what = f"element {i} set"
    elif choice == 2:
        j = rng.randrange(len(items))
        items[i], items[j] = items[j], items[i]
        what = f"elements {i} and {j} swapped"
    elif choice == 3:
        del items[i]
        what = f"element {i} dropped"
    else:
        items.insert(i, items[i])
        what = f"element {i} repeated"
    index_file.set_values(s.name, items)
    return f"{s.name}: {what}"


def mutate_bytes(data, seed):
    """`data` with one section changed by mutate() and every checksum valid;
    `data` itself when it is not a well-formed index file."""
    try:
        index_file = IndexFile.parse(data)
    except ValueError:
        return data
    if not index_file.sections:
        return data
    mutate(index_file, random.Random(seed))
    return index_file.to_bytes()


# The container around the sections: what mutate() keeps, changed with every
# checksum still valid, so that the reader's checks of the header, the table
# and the section set are reached too.

CLASS_NAMES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]


def mutate_layout(index_file, rng=None):
    """Changes `index_file`'s container in place: its block size (small powers
    of two make the small sections bulk, checked block by block when mapped),
    its version, its class name, a section's element type or name, a section
    dropped, repeated under another name or moved to the end. Returns a
    description of the change."""
    rng = rng or random.Random()
    f = index_file
    choice = rng.randrange(7)
    if choice == 0:
        f.block_size = rng.choice([4096, 4096, 8192, 16384, 2048, 1000, 2**31, 2**40])
        return f"block size {f.block_size}"
    if choice == 1:
        f.version = rng.choice([1, 2, 4, 0])
        return f"version {f.version}"
    if choice == 2:
        f.class_name = rng.choice(CLASS_NAMES + ["", "Analyzer", "BM25" * 6])
        return f"class {f.class_name!r}"
    if not f.sections:
        return None
    s = rng.choice(f.sections)
    if choice == 3:
        kind = rng.choice(sorted(KINDS))
        width = KINDS[kind][1]
        s.kind = kind
        s.data = s.data[:len(s.data) // width * width]
        return f"{s.name}: element type {kind}"
    if choice == 4:
        f.remove(s.name)
        return f"{s.name}: removed"
    if choice == 5:
        # A name the file has not: another table's, a field table past the
        # last, or one no class reads.
        others = [t.name for t in f.sections if t.name != s.name]
        name = rng.choice(others + ["field_freq.9.documents", "field_df.2.values", "k", "nothing"])
        if name in f:
            f.remove(name)
        f.sections.append(Section(name, s.kind, s.data))
        return f"{s.name}: repeated as {name}"
    f.sections.remove(s)
    f.sections.append(s)
    return f"{s.name}: moved last"
