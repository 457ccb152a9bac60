"""Index files whose checksums are valid but whose tables are not: every array
a load takes is checked against the others before anything reads through it,
so each damaged table is refused with a clear ValueError, in both load modes
and through pickle.loads, the object left as it was and usable afterwards;
nothing crashes and nothing costs more memory than the file justifies.

Version 3 files (what the module writes: postings in blocks of 128, fitted
weights as the tables they derive from, ranking bounds and position indexes)
are the module's own saves, changed. Version 1 and 2 files (raw postings,
weights by length class), which the module still reads but no longer writes,
are the files an older module wrote for these same models (tests/data/v2),
changed and written back as version 2 or 1; a load checks such a file whole
and converts it, in both load modes.

Files are changed with tests/index_edit.py, which recomputes every checksum.
Each load runs in a child process, which a crash would end, so that a crash
fails its test instead of the run.
"""

import pickle
import struct
from pathlib import Path

import pytest

import quorvex
from index_edit import EMPTY_SLOT, U16, U32, U64, IndexFile, bound16_up, bound16_value, locate, xxh64
from test_hostile import child_report

DOCS = [["a"] * 300 + ["b"], ["b", "c"], ["c"], ["a", "d", "e"], []]
FIXTURES = Path(__file__).parent / "data" / "v2"


def bm25():
    """Count mode (a count of 300: an escaped count in version 2, a count of
    the large table in version 3) and two stored columns (a sparse one of
    another fill, a dense one): every column is held explicitly."""
    model = quorvex.BM25(counts=True)
    model.set_model(DOCS)
    model.tf = {**model.tf, "odd": [9.0, 9.0, 9.0, 1.5, 9.0], "dense": [1.0, 2.0, 3.0, 4.0, 5.0]}
    return model


def bm25_background():
    """A column that lists documents lacking its term: rebuilt columns list
    them too (the background documents)."""
    model = quorvex.BM25()
    model.set_model(DOCS)
    model.tf = {**model.tf, "odd": [0.0, 0.0, 0.0, 1.5, 2.5]}
    return model


def bm25f():
    model = quorvex.BM25F()
    model.set_model([[d[:1] for d in DOCS], [d[1:] for d in DOCS]])
    return model


def plain():
    model = quorvex.BM25()
    model.set_model(DOCS)
    return model


def counts():
    """A count-mode fit: derived columns over the model's own postings, the
    count of 300 in the large table."""
    model = quorvex.BM25(counts=True)
    model.set_model(DOCS)
    return model


def wide():
    """Lists long enough for position indexes (a in every document, b in
    every other one), a's in three blocks."""
    model = quorvex.BM25()
    model.set_model([["a", "b"] if i % 2 else ["a"] for i in range(300)])
    return model


def from_fixture(name):
    """The version 2 file tests/data/v2/`name`.idx, loaded (and saved again
    as version 5, it keeps the shapes a conversion gives)."""
    def load():
        model = quorvex.BM25F() if name == "bm25f" else quorvex.BM25()
        model.load_index(str(FIXTURES / f"{name}.idx"))
        return model
    return load


MODELS = {
    # Each of these four has a version 2 file in tests/data/v2.
    "BM25": bm25, "background": bm25_background, "BM25F": bm25f, "plain": plain,
    "counts": counts, "wide": wide,
    # Derived columns over postings of their own beside stored columns; and
    # derived columns of listed terms with background documents.
    "converted": from_fixture("bm25"), "converted background": from_fixture("background"),
}
FIXTURE_OF = {"BM25": "bm25", "background": "background", "BM25F": "bm25f", "plain": "plain"}
# What each kind of object is asked after a refused load: every call that
# crashed on a damaged object that had loaded.
FOLLOW_UPS = {name: "model.set_tf(1.2, 0.7)" for name in MODELS}
FOLLOW_UPS["BM25F"] = "model.set_tf(2, 1.5, [0.75, 0.75], [1.0, 1.0])"


def fixture_bytes(model_name):
    return (FIXTURES / f"{FIXTURE_OF[model_name]}.idx").read_bytes()


def saved(model_name, path):
    MODELS[model_name]().save_index(str(path))
    return path.read_bytes()


# ---------------------------------------------------------------------------
# Edits


def set_at(name, i, value):
    def edit(f):
        values = f.values(name)
        values[i] = value
        f.set_values(name, values)
    return edit


def swap(name, i, j):
    def edit(f):
        values = f.values(name)
        values[i], values[j] = values[j], values[i]
        f.set_values(name, values)
    return edit


def sized(name, values):
    return lambda f: f.set_values(name, values)


def first_taken_slot(f):
    return next(i for i, (term, _) in enumerate(f.values("vocab.slots")) if term != EMPTY_SLOT)


def slot_edit(change):
    def edit(f):
        slots = f.values("vocab.slots")
        change(slots, first_taken_slot(f))
        f.set_values("vocab.slots", slots)
    return edit


def repeat_slot(slots, i):
    slots[slots.index((EMPTY_SLOT, 0))] = slots[i]


def no_empty_slot(f):
    # Eight terms (one unused) in eight slots, each found by linear probing:
    # sound but for the missing empty slot that ends a look-up of a new term.
    terms = f.terms() + [b"unused"]
    assert len(terms) == 8
    f.set_terms(terms, capacity=8)


# Version 1 and 2 edits.

def freq_in_bm25f(f):
    # BM25F keeps no postings of its own: a table it never reads, listing a
    # term past the vocabulary.
    f.set_values("freq.documents", [5])
    f.set_values("freq.terms", [len(f.terms()) + 5])
    f.set_values("freq.offsets", [0, 1])
    f.set_values("freq.docs", [0])
    f.set_values("freq.counts", [1])


def past_a_large_vocabulary(f):
    # More than 1,024 terms no table uses: the first property write compacts
    # the vocabulary, through every table's ids.
    terms = f.terms() + [f"dead{i}" for i in range(1100)]
    f.set_terms(terms)
    f.set_values("freq.terms", f.values("freq.terms")[:-1] + [len(terms) + 2])


def drop_weight_of_300(f):
    f.set_values("tf.class_offsets", [0, 1, 2, 3, 4, 4])
    f.set_values("tf.class_counts", [1, 1, 1, 1])
    f.set_values("tf.class_values", f.values("tf.class_values")[:1] + f.values("tf.class_values")[2:])


def no_rebuild_source(f):
    f.set_values("tf.documents", [0])
    f.set_values("tf.class_of_doc", [])


# Version 3 edits: postings in blocks (see core/freq_table.h for the layout).

def term_ids(f, table="freq"):
    """The term id at each place of a table of postings."""
    if f.values(table + ".identity") == [1]:
        return list(range(len(f.values(table + ".offsets")) - 1))
    return f.values(table + ".terms")


def block_of(f, term, k=0, table="freq"):
    """The index of block k of `term`'s postings."""
    place = term_ids(f, table).index(f.terms().index(term.encode()))
    offsets = f.values(table + ".offsets")
    # Each term has as many blocks of 128 postings as it needs, in term order.
    return sum(-(-(offsets[p + 1] - offsets[p]) // 128) for p in range(place)) + k


def block_last(term, value, k=0, table="freq"):
    """Block k of `term` said to end at `value(old last document)`."""
    def edit(f):
        b = block_of(f, term, k, table)
        lasts = f.values(table + ".block_last")
        lasts[b] = value(lasts[b])
        f.set_values(table + ".block_last", lasts)
    return edit


def block_byte(term, at, value, k=0, table="freq"):
    """Byte `at` of block k of `term` (0: the gap width, 1: the count
    width, then the packed gaps) set to `value`."""
    def edit(f):
        data = f.values(table + ".data")
        data[f.values(table + ".block_at")[block_of(f, term, k, table)] + at] = value
        f.set_values(table + ".data", data)
    return edit


def swap_block_lasts(term, table="freq"):
    def edit(f):
        b = block_of(f, term, 0, table)
        swap(table + ".block_last", b, b + 1)(f)
    return edit


def block_bound(term, value, k=0):
    """The bound of block k of `term` set to `value(old bound)`."""
    def edit(f):
        b = block_of(f, term, k)
        bounds = f.values("tf.block_max")
        if f.section("tf.block_max").kind == U16:  # bounds in 16 bits
            bounds[b] = bound16_up(value(bound16_value(bounds[b])))
        else:
            bounds[b] = value(bounds[b])
        f.set_values("tf.block_max", bounds)
    return edit


def listed_terms(table, ids):
    """The postings' terms listed (not the ids 0, 1, 2, ...), as `ids`."""
    def edit(f):
        f.set_values(table + ".identity", [0])
        f.set_values(table + ".terms", ids(term_ids(f, table), f))
    return edit


def one_more_term(f):
    # A sixth place of postings (one posting, of document 0) in a vocabulary of
    # five terms, in the ids 0, 1, 2, ... form.
    data = f.values("freq.data")
    end = f.values("freq.block_at")[-1]
    f.set_values("freq.data", data[:end] + [0, 0] + data[end:])
    f.set_values("freq.offsets", f.values("freq.offsets") + [f.values("freq.offsets")[-1] + 1])
    f.set_values("freq.block_last", f.values("freq.block_last") + [0])
    f.set_values("freq.block_at", f.values("freq.block_at") + [end + 2])


def drop_last_block(f):
    f.set_values("freq.block_last", f.values("freq.block_last")[:-1])
    f.set_values("freq.block_at", f.values("freq.block_at")[:-1])


def one_more_block(f):
    data = f.values("freq.data")
    end = f.values("freq.block_at")[-1]
    f.set_values("freq.data", data[:end] + [0, 0] + data[end:])
    f.set_values("freq.block_last", f.values("freq.block_last") + [f.values("freq.block_last")[-1] + 1])
    f.set_values("freq.block_at", f.values("freq.block_at") + [end + 2])


def v3_past_a_large_vocabulary(f):
    terms = f.terms() + [f"dead{i}" for i in range(1100)]
    f.set_terms(terms)
    listed_terms("freq", lambda ids, f: ids[:-1] + [len(terms) + 2])(f)


def v3_freq_in_bm25f(f):
    # One posting, of a term past the vocabulary, in the postings BM25F
    # never reads.
    f.set_values("freq.documents", [5])
    f.set_values("freq.identity", [0])
    f.set_values("freq.terms", [len(f.terms()) + 5])
    f.set_values("freq.offsets", [0, 1])
    f.set_values("freq.block_last", [0])
    f.set_values("freq.block_at", [0, 2])
    f.set_values("freq.data", [0] * 10)


def flip_bit(name, i, bit):
    def edit(f):
        values = f.values(name)
        values[i] ^= 1 << bit
        f.set_values(name, values)
    return edit


# (model, case, edit, words of the refusal): version 2 files of tests/data/v2.
LEGACY_CASES = [
    # The vocabulary: bounds of every term, and a slot table that finds every
    # term exactly once and ends every probe.
    ("BM25", "vocabulary starts fall", swap("vocab.starts", 2, 3), "the vocabulary's starts fall"),
    ("BM25", "vocabulary starts past its bytes", set_at("vocab.starts", -1, 14), "do not run from 0 to 13"),
    ("BM25", "slot names a term past the vocabulary",
     slot_edit(lambda s, i: s.__setitem__(i, (99, s[i][1]))), "names term 99 past the vocabulary"),
    ("BM25", "slot repeated", slot_edit(repeat_slot), "the slot table"),
    ("BM25", "emptied slot", slot_edit(lambda s, i: s.__setitem__(i, (EMPTY_SLOT, 0))), "the slot table lacks 1 terms"),
    ("BM25", "slot with another term's tag", slot_edit(lambda s, i: s.__setitem__(i, (s[i][0], s[i][1] ^ 1))),
     "the slot table does not find term"),
    ("BM25", "no empty slot", no_empty_slot, "a slot table of 8 slots for 8 terms"),
    ("BM25", "slot table not a power of two", lambda f: f.set_values("vocab.slots", f.values("vocab.slots")[:-1]),
     "a slot table of 1023 slots"),
    ("BM25", "count mode 7", sized("counts", [7]), "a count mode of 7"),
    # doc_n sizes every query's scores: no more than the file backs.
    ("BM25", "doc_n past the file", sized("doc_n", [2**61]), "doc_n of 2305843009213693952, more than a file"),
    ("BM25F", "doc_n past the file, a field model", sized("doc_n", [10**6]), "doc_n of 1000000, more than a file"),
    # Term tables.
    ("BM25", "dense table counts other than it marks", sized("df.count", [4]), "counts 4 terms and marks 5"),
    ("BM25", "dense table past the vocabulary",
     lambda f: (f.set_values("idf.values", f.values("idf.values") + [1.0] * 3),
                f.set_values("idf.present", f.values("idf.present") + [1] * 3), f.set_values("idf.count", [8])),
     "does not fit its terms"),
    # Postings.
    ("BM25", "postings' terms out of order", swap("freq.terms", 1, 2), "lists terms out of order"),
    ("BM25", "postings name a term past the vocabulary", set_at("freq.terms", -1, 40), "names term 40"),
    ("BM25", "postings past a vocabulary of unused terms", past_a_large_vocabulary, "names term 1109"),
    ("BM25", "offsets start at 1", set_at("freq.offsets", 0, 1), "do not run from 0"),
    ("BM25", "offsets end short", set_at("freq.offsets", -1, 7), "do not run from 0 to 8"),
    ("BM25", "offsets fall", set_at("freq.offsets", 2, 7), "fall at entry 3"),
    ("BM25", "a term's documents out of order", swap("freq.docs", 0, 1), "lists documents out of order"),
    ("BM25", "a document past the documents", set_at("freq.docs", -1, 5), "past 5"),
    ("BM25", "fewer counts than postings", lambda f: f.set_values("freq.counts", f.values("freq.counts")[:-1]),
     "do not fit their terms"),
    ("BM25", "escaped count at an unmarked posting", sized("freq.escapes", [(1, 300)]), "escaped counts"),
    ("BM25", "escaped count that fits a byte", sized("freq.escapes", [(0, 7)]), "escaped counts"),
    ("BM25", "marked count without its escaped count", sized("freq.escapes", []),
     "a count missing from the escaped counts"),
    # Weight columns.
    ("BM25", "column terms out of order", swap("tf.terms", 2, 3), "lists terms out of order"),
    ("BM25", "stored column terms out of order", swap("tf.explicit", 0, 1), "lists terms out of order"),
    ("BM25", "stored column of a term without one",
     lambda f: f.set_values("tf.terms", [t for t in f.values("tf.terms") if t != 5]), "a term without one"),
    ("BM25", "column terms given twice", sized("tf.terms_of_freq", [1]), "given twice"),
    ("BM25", "stored column of unknown kind", set_at("tf.kinds", 0, 2), "does not fit its kind"),
    ("BM25", "dense column shorter than its size", set_at("tf.sizes", 1, 4), "does not fit its kind and size"),
    ("BM25", "sparse column of 2**40 values", set_at("tf.sizes", 0, 2**40), "does not fit its kind and size"),
    ("BM25", "position offsets past the positions", set_at("tf.position_offsets", -1, 2), "position offsets"),
    ("BM25", "stored position past its column", sized("tf.positions", [5]), "past its size"),
    ("background", "stored positions out of order", swap("tf.positions", 0, 1), "out of order or past its size"),
    ("BM25", "length classes' offsets from 1", set_at("tf.class_offsets", 0, 1), "length classes' offsets"),
    ("BM25", "counts of a class out of order", swap("tf.class_counts", 0, 1), "out of order"),
    ("BM25", "document of no length class", set_at("tf.class_of_doc", 0, 9), "no length class"),
    ("BM25", "no weight for a count the postings use", drop_weight_of_300, "no weight for a document's count"),
    ("BM25", "length classes for other documents", sized("tf.class_of_doc", [0, 1, 2]), "do not fit together"),
    ("BM25", "rebuilt columns without documents", no_rebuild_source, "nothing to rebuild them from"),
    ("background", "background documents out of order", swap("tf.background_docs", 0, 1), "out of order"),
    ("background", "background document past the documents", set_at("tf.background_docs", 1, 5), "past 5"),
    # BM25F's tables, the ones it does not use included.
    ("BM25F", "field lengths' offsets from 1", set_at("field_dl.offsets", 0, 1), "table 'field_dl'"),
    ("BM25F", "field postings past the vocabulary", set_at("field_freq.1.terms", -1, 70), "names term 70"),
    ("BM25F", "a field's table missing", sized("field_freq.tables", [3]), "section 'field_freq.2.documents' is missing"),
    ("BM25F", "field df counts other than it marks", sized("field_df.0.count", [2]), "counts 2 terms and marks 3"),
    ("BM25F", "unused postings past the vocabulary", freq_in_bm25f, "names term 10"),
    ("BM25F", "unused postings without offsets", sized("freq.docs", [0]), "without offsets"),
    # The container.
    ("BM25", "a section no table takes", lambda f: f.set_values("tf.extra", [1], U64), "'tf.extra' belongs to no table"),
    ("plain", "a section of version 3", lambda f: f.set_values("freq.identity", [1], U64),
     "'freq.identity' belongs to no table"),
]

# (model, case, edit, words of the refusal): version 5 files the module wrote.
# Term ids: a 0, b 1, c 2, d 3, e 4 (odd 5, dense 6 in BM25); in wide, a 0, b 1.
CASES = [
    # The vocabulary, as in every version.
    ("BM25", "vocabulary starts fall", swap("vocab.starts", 2, 3), "the vocabulary's starts fall"),
    ("BM25", "vocabulary starts past its bytes", set_at("vocab.starts", -1, 14), "do not run from 0 to 13"),
    ("BM25", "slot names a term past the vocabulary",
     slot_edit(lambda s, i: s.__setitem__(i, (99, s[i][1]))), "names term 99 past the vocabulary"),
    ("BM25", "slot repeated", slot_edit(repeat_slot), "the slot table"),
    ("BM25", "emptied slot", slot_edit(lambda s, i: s.__setitem__(i, (EMPTY_SLOT, 0))), "the slot table lacks 1 terms"),
    ("BM25", "slot with another term's tag", slot_edit(lambda s, i: s.__setitem__(i, (s[i][0], s[i][1] ^ 1))),
     "the slot table does not find term"),
    ("BM25", "no empty slot", no_empty_slot, "a slot table of 8 slots for 8 terms"),
    ("BM25", "count mode 7", sized("counts", [7]), "a count mode of 7"),
    # doc_n sizes every query's scores: no more than the file backs.
    ("BM25", "doc_n past the file", sized("doc_n", [2**61]), "doc_n of 2305843009213693952, more than a file"),
    ("BM25F", "doc_n past the file, a field model", sized("doc_n", [10**6]), "doc_n of 1000000, more than a file"),
    # Postings: the term-level arrays.
    ("counts", "offsets start at 1", set_at("freq.offsets", 0, 1), "the offsets do not cover the terms"),
    ("counts", "offsets end short", set_at("freq.offsets", -1, 7), "the blocks do not cover the terms"),
    ("counts", "offsets fall", set_at("freq.offsets", 2, 7), "whose offsets fall at term 2"),
    ("counts", "a block fewer than the postings need", drop_last_block, "the blocks do not cover the terms"),
    ("counts", "a block more than the postings need", one_more_block, "the blocks do not cover the terms"),
    ("wide", "block lasts out of order", swap_block_lasts("a"), "term 0 lists documents out of order"),
    ("wide", "block last past the documents", block_last("a", lambda d: 300, k=2), "past 300"),
    ("counts", "block last not the block's last document", block_last("c", lambda d: d + 1),
     "a block of term 2 does not end at its last document"),
    ("wide", "a middle block's last document moved", block_last("a", lambda d: d - 1, k=1),
     "a block of term 0 does not end at its last document"),
    ("counts", "block data past the section", set_at("freq.block_at", -1, 10**6),
     "a block's data lies outside its section"),
    ("counts", "block data falling", set_at("freq.block_at", 2, 1), "a block's data lies outside its section"),
    ("counts", "gap width of 33 bits", block_byte("a", 0, 33), "a block of term 0 has impossible widths"),
    ("counts", "count width of 65 bits", block_byte("a", 1, 65), "a block of term 0 has impossible widths"),
    ("counts", "widths other than the block's bytes", block_byte("b", 0, 3), "a block of term 1 has impossible widths"),
    ("counts", "packed gaps changed", block_byte("a", 2, 4), "a block of term 0 does not end at its last document"),
    ("counts", "block lasts fewer than blocks", lambda f: f.set_values("freq.block_last", f.values("freq.block_last")[:-1]),
     "the blocks do not cover the terms"),
    ("counts", "data without its read padding", lambda f: f.set_values("freq.data", f.values("freq.data")[:18]),
     "lies outside its section"),
    # Postings: their terms.
    ("counts", "ids 0, 1, 2, ... and listed terms", sized("freq.terms", [0, 1, 2, 3, 4]), "without their terms"),
    ("counts", "terms of unknown form", sized("freq.identity", [2]), "without their terms"),
    ("counts", "listed terms missing", sized("freq.identity", [0]), "the offsets do not cover the terms"),
    ("counts", "listed terms out of order", listed_terms("freq", lambda ids, f: [0, 2, 1, 3, 4]),
     "lists terms out of order"),
    ("counts", "postings name a term past the vocabulary", listed_terms("freq", lambda ids, f: ids[:-1] + [40]),
     "names term 40"),
    ("counts", "more places than the vocabulary has terms", one_more_term, "name term 5 of a vocabulary of 5"),
    ("counts", "postings past a vocabulary of unused terms", v3_past_a_large_vocabulary, "names term 1107"),
    ("counts", "postings without offsets", sized("freq.offsets", []), "without their terms"),
    # Derived weights.
    ("counts", "weights of unknown form", sized("tf.derived", [3]), "of unknown form 3"),
    ("counts", "weights of unknown mode", sized("tf.presence", [2]), "of unknown mode 2"),
    ("counts", "postings of unknown source", sized("tf.postings_of_freq", [2]), "of unknown postings 2"),
    ("counts", "derived terms given twice", sized("tf.derived_terms", [0]), "given twice"),
    ("converted background", "derived terms past the vocabulary", sized("tf.derived_terms", [40]), "names term 40"),
    ("converted background", "derived terms out of order", sized("tf.derived_terms", [5, 3]),
     "lists terms out of order"),
    ("counts", "class past the table", set_at("tf.class_of_doc", 0, 9), "document 0 has no length class"),
    ("counts", "class past the table for an empty document", set_at("tf.class_of_doc", 4, 5),
     "document 4 has no length class"),
    ("counts", "length classes for other documents", sized("tf.class_of_doc", [0, 1, 2]),
     "do not cover the documents"),
    ("counts", "weights of fewer documents than the postings",
     lambda f: (f.set_values("tf.documents", [3]), f.set_values("tf.class_of_doc", [0, 1, 2])),
     "do not cover the documents"),
    ("counts", "weights of 2**40 documents", sized("tf.documents", [2**40]), "claims 1099511627776 documents"),
    ("counts", "dense weights of part of a class", lambda f: f.set_values("tf.dense", f.values("tf.dense")[:-1]),
     "the tables of the length classes do not fit together"),
    ("counts", "large offsets past their counts", set_at("tf.large_offsets", -1, 2),
     "the tables of the length classes do not fit together"),
    ("counts", "large offsets falling", set_at("tf.large_offsets", 2, 0), "a length class outside its table"),
    ("counts", "large values fewer than counts", sized("tf.large_values", []),
     "the tables of the length classes do not fit together"),
    ("counts", "large count of the dense range", sized("tf.large_counts", [7]), "out of order"),
    ("counts", "a count the large table lacks", sized("tf.large_counts", [301]), "no weight for count 300"),
    ("converted background", "background documents out of order", swap("tf.background_docs", 0, 1),
     "background documents out of order"),
    ("converted background", "background document past the documents", set_at("tf.background_docs", 1, 5),
     "past the documents"),
    ("converted background", "background values fewer than documents", sized("tf.background_values", [1.5]),
     "differ in number"),
    ("counts", "bounds of fewer terms", lambda f: f.set_values("tf.term_max", f.values("tf.term_max")[:-1]),
     "the bounds do not fit the postings"),
    ("counts", "block bounds of more blocks", lambda f: f.set_values("tf.block_max", f.values("tf.block_max") + [bound16_up(1.0)]),
     "the bounds do not fit the postings"),
    ("counts", "a term's bound below its weights", set_at("tf.term_max", 0, 0.001),
     "the bound of term 0 does not match its weights"),
    ("wide", "a block's bound above its weights", block_bound("a", lambda v: 2 * v, k=1),
     "the bound of a block of term 0 does not match its weights"),
    ("counts", "a weight its bounds do not cover", set_at("tf.dense", 16 + 1, float("nan")),
     "the bound of a block of term 1 does not match its weights"),
    ("wide", "position indexes out of order", swap("tf.index_places", 0, 1), "out of order or past the postings"),
    ("wide", "position index of a place past the postings", set_at("tf.index_places", 1, 2),
     "out of order or past the postings"),
    ("wide", "position index words of fewer documents",
     lambda f: f.set_values("tf.index_bits", f.values("tf.index_bits")[:-1]), "do not fit the documents"),
    ("wide", "an index word that disagrees with its postings", flip_bit("tf.index_bits", 6, 5),
     "a position index disagrees with its postings"),
    ("wide", "an index count that disagrees with its postings", set_at("tf.index_before", 1, 63),
     "a position index disagrees with its postings"),
    ("wide", "an index base that disagrees with its postings", set_at("tf.index_base", 0, 1),
     "a position index disagrees with its postings"),
    ("wide", "index bases of fewer documents",
     lambda f: f.set_values("tf.index_base", f.values("tf.index_base")[:-1]), "do not fit the documents"),
    ("converted", "own postings' block past the documents", block_last("b", lambda d: 5, table="tf.postings"),
     "postings 'tf.postings': term 1 lists documents out of order or past 5"),
    ("converted", "own postings missing", lambda f: f.remove("tf.postings.data"),
     "section 'tf.postings.data' is missing"),
    # Explicit (stored) columns.
    ("BM25", "stored column terms out of order", swap("tf.explicit", 0, 1), "lists terms out of order"),
    ("BM25", "stored column past the vocabulary", set_at("tf.explicit", -1, 40), "names term 40"),
    ("BM25", "stored column of unknown kind", set_at("tf.kinds", 0, 2), "does not fit its kind"),
    ("BM25", "dense column shorter than its size", set_at("tf.sizes", 6, 4), "does not fit its kind and size"),
    ("BM25", "sparse column of 2**40 values", set_at("tf.sizes", 0, 2**40), "does not fit its kind and size"),
    ("BM25", "position offsets past the positions", set_at("tf.position_offsets", -1, 20),
     "the stored columns' position offsets do not run from 0 to 9"),
    ("BM25", "value offsets fall", set_at("tf.value_offsets", 2, 1), "the stored columns' value offsets fall"),
    ("BM25", "stored position past its column", set_at("tf.positions", 1, 5), "out of order or past its size"),
    ("BM25", "stored positions out of order", swap("tf.positions", 0, 1), "out of order or past its size"),
    ("BM25", "stored columns' tables of other lengths", sized("tf.fills", [0.0]), "do not fit together"),
    # BM25F's tables, the ones it does not use included.
    ("BM25F", "field lengths' offsets from 1", set_at("field_dl.offsets", 0, 1), "table 'field_dl'"),
    ("BM25F", "field postings past the vocabulary", listed_terms("field_freq.1", lambda ids, f: ids[:-1] + [70]),
     "names term 70"),
    ("BM25F", "a field's block of impossible widths", block_byte("a", 0, 40, table="field_freq.0"),
     "postings 'field_freq.0': a block of term 0 has impossible widths"),
    ("BM25F", "a field's table missing", sized("field_freq.tables", [3]), "section 'field_freq.2.documents' is missing"),
    ("BM25F", "field df counts other than it marks", sized("field_df.0.count", [2]), "counts 2 terms and marks 3"),
    ("BM25F", "unused postings past the vocabulary", v3_freq_in_bm25f, "names term 10"),
    ("BM25F", "unused postings with a block of no term", sized("freq.block_last", [0]),
     "the blocks do not cover the terms"),
    # The container.
    ("counts", "a section no table takes", lambda f: f.set_values("tf.extra", [1], U64),
     "'tf.extra' belongs to no table"),
    ("counts", "a section of version 2", lambda f: f.set_values("freq.docs", [0], U32), "'freq.docs' belongs to no table"),
]

CHECK_IN_CHILD = """
from test_index_checks import MODELS, FOLLOW_UPS, state, with_state
kind, damaged, sound, model_file, spare = sys.argv[1:6]
data = open(damaged, "rb").read()
model = getattr(quorvex, MODELS[kind]().__class__.__name__)()
model.load_index(sound, mmap=True)
before = state(model)
report = {}
for mode in ("read", "mmap"):
    try:
        model.load_index(damaged, mmap=mode == "mmap")
        report[mode] = ["no exception", ""]
    except Exception as error:
        report[mode] = [type(error).__name__, str(error)]
    report[mode].append(state(model) == before)
try:
    pickle.loads(with_state(pickle.dumps(model, protocol=3), data))
    report["pickle"] = ["no exception", ""]
except Exception as error:
    report["pickle"] = [type(error).__name__, str(error)]
# The object that refused works on: every call that crashed a damaged object.
model.get_topk([["a", "c"], ["b"]], 2)
model.tf
model.freq
exec(FOLLOW_UPS[kind])
model.save_index(spare)
pickle.loads(pickle.dumps(model))
model.idf = {**model.idf, "new": 1.0}
model.load_model(model_file)
print(json.dumps(report))
"""


def state(model):
    names = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq", "counts"]
    names += [n for n in ("k", "b", "w", "field_dl", "field_avgdl", "total_df", "field_freq") if hasattr(model, n)]
    return repr([getattr(model, n) for n in names])


def with_state(stream, data):
    """A protocol-3 pickle of a model, its index-file state replaced by `data`."""
    at = stream.index(b"QVXINDEX")
    if stream[at - 5] == ord("B"):
        old = int.from_bytes(stream[at - 4:at], "little")
        head = at - 5
    else:
        assert stream[at - 2] == ord("C")
        old = stream[at - 1]
        head = at - 2
    return stream[:head] + b"B" + len(data).to_bytes(4, "little") + data + stream[at + old:]


def assert_refused_everywhere(tmp_path, model_name, data, sound, words):
    """`data` refused by both loads and by pickle.loads with `words`, the
    object as it was (the `sound` file, mapped) and usable after."""
    damaged = tmp_path / "damaged.idx"
    damaged.write_bytes(data)
    model_file = tmp_path / "model.pkl"
    MODELS[model_name]().save_model(str(model_file))
    report = child_report(CHECK_IN_CHILD, model_name, damaged, sound, model_file, tmp_path / "spare.idx")
    for mode in ("read", "mmap", "pickle"):
        kind, message = report[mode][:2]
        assert kind == "ValueError" and message.startswith("Damaged index file: ") and words in message, (mode, report)
    assert report["read"][2] and report["mmap"][2], report


@pytest.mark.parametrize("model_name, case, edit, words", LEGACY_CASES, ids=[c[1] for c in LEGACY_CASES])
def test_damaged_legacy_table_is_refused_in_every_load(tmp_path, model_name, case, edit, words):
    """A version 2 file is checked whole and converted at load, in both load
    modes: every damage is refused at load, mapped or read."""
    f = IndexFile.parse(fixture_bytes(model_name))
    assert f.version == 2
    edit(f)
    assert_refused_everywhere(tmp_path, model_name, f.to_bytes(), FIXTURES / f"{FIXTURE_OF[model_name]}.idx", words)


@pytest.mark.parametrize("model_name, case, edit, words", CASES, ids=[c[1] for c in CASES])
def test_damaged_table_is_refused_in_every_load(tmp_path, model_name, case, edit, words):
    """A version 5 file of no section over 64 KiB is checked whole at a mapped
    load too: every damage is refused at load."""
    sound = tmp_path / "sound.idx"
    f = IndexFile.parse(saved(model_name, sound))
    assert f.version == 5 and all(len(s.data) <= 64 * 1024 for s in f.sections)
    edit(f)
    assert_refused_everywhere(tmp_path, model_name, f.to_bytes(), sound, words)


def test_the_fixtures_hold_the_models_they_name():
    """tests/data/v2 holds what the older module wrote for the models above:
    loaded, they are those models, number for number."""
    for name in FIXTURE_OF:
        model = MODELS[name]()
        for mapped in (False, True):
            loaded = type(model)()
            loaded.load_index(str(FIXTURES / f"{FIXTURE_OF[name]}.idx"), mmap=mapped)
            assert state(loaded) == state(model), (name, mapped)


def test_the_edit_helper_writes_what_the_module_writes(tmp_path):
    """Parsing and writing back a file gives its bytes, in every version: the
    edits above change only what they mean to."""
    path = tmp_path / "model.idx"
    for model in (bm25(), bm25f(), counts(), wide(), many_terms()):
        model.save_index(str(path))
        data = path.read_bytes()
        assert IndexFile.parse(data).version == 5 and IndexFile.parse(data).to_bytes() == data
    for name in FIXTURE_OF:
        data = fixture_bytes(name)
        f = IndexFile.parse(data)
        assert f.to_bytes() == data
        old = f.to_bytes(version=1)
        assert struct.unpack_from("<I", old, 8)[0] == 1 and IndexFile.parse(old).to_bytes(version=2) == data


# ---------------------------------------------------------------------------
# Counts that would cost far more memory than the file


MEMORY_IN_CHILD = """
path, documents = sys.argv[1], int(sys.argv[2])
model = quorvex.BM25()
model.set_model([["q"], ["q", "r"]])
before = repr((model.freq, model.tf))
cap_address_space(256 * 2**20)
report = {}
for mode in ("read", "mmap"):
    try:
        model.load_index(path, mmap=mode == "mmap")
        report[mode] = ["no exception", repr(len(model.freq))]
    except Exception as error:
        report[mode] = [type(error).__name__, str(error)]
    report[mode].append(repr((model.freq, model.tf)) == before)
print(json.dumps(report))
"""


@pytest.mark.address_space_limit
@pytest.mark.parametrize("version", [5, 2])
@pytest.mark.parametrize("documents", [20_000_000, 2**40])
def test_a_count_larger_than_the_file_is_refused(tmp_path, version, documents):
    """A 12 KB file whose postings claim millions of documents: reading freq
    would build a dict per document."""
    path = tmp_path / "model.idx"
    f = IndexFile.parse(saved("counts", path) if version == 5 else fixture_bytes("plain"))
    f.set_values("freq.documents", [documents])
    path.write_bytes(f.to_bytes())
    assert path.stat().st_size < 16_000 and f.version == version
    report = child_report(MEMORY_IN_CHILD, path, documents)
    for mode in ("read", "mmap"):
        kind, message, unchanged = report[mode]
        assert kind == "ValueError" and f"claim {documents} documents" in message and unchanged, report


@pytest.mark.parametrize("make, write", [
    (bm25, lambda m: setattr(m, "freq", m.freq + [{}] * 50_000)),
    (bm25, lambda m: setattr(m, "tf", {**m.tf, "long": [0.0] * 50_000 + [1.0]})),
    (bm25f, lambda m: setattr(m, "field_freq", [m.field_freq[0] + [{}] * 50_000, m.field_freq[1]])),
    (bm25, lambda m: setattr(m, "doc_n", 50_000)),
], ids=["many empty documents", "a long column", "a field of many empty documents", "doc_n written by hand"])
def test_tables_claiming_more_than_their_arrays_still_round_trip(tmp_path, make, write):
    """A hand-written table may hold many empty documents (or a column many
    fill values, or doc_n many documents) in few bytes: the file is padded to
    back the count."""
    model = make()
    write(model)
    path = tmp_path / "model.idx"
    model.save_index(str(path))
    assert path.stat().st_size >= 8 * 50_000
    for mapped in (False, True):
        loaded = type(model)()
        loaded.load_index(str(path), mmap=mapped)
        assert state(loaded) == state(model)
    assert state(pickle.loads(pickle.dumps(model))) == state(model)


# ---------------------------------------------------------------------------
# Mapped files: checked where first read, never answered from unchecked bytes


def many_terms(n=24_000):
    """idf, postings and bounds (4 bytes a term) of more than 64 KiB: bulk
    sections, checked by block."""
    model = quorvex.BM25()
    model.set_model([[f"t{i}", f"t{i + 1}"] for i in range(n)])
    return model


def grown(f, n=12_000):
    """The sections of a version 1 or 2 file of DOCS (the plain fixture) with
    n more terms, t0, t1, ...: term ti in documents i % 4 and (i + 1) % 4,
    once each, of idf 1 + i / n. Its vocabulary, term tables and postings are
    larger than a block."""
    old = len(f.terms())
    f.set_terms(f.terms() + [f"t{i}".encode() for i in range(n)])
    for table, value in (("df", lambda i: 2.0), ("idf", lambda i: 1.0 + i / n)):
        f.set_values(table + ".values", f.values(table + ".values") + [value(i) for i in range(n)])
        f.set_values(table + ".present", f.values(table + ".present") + [1] * n)
        f.set_values(table + ".count", [old + n])
    docs, offsets = f.values("freq.docs"), f.values("freq.offsets")
    for i in range(n):
        docs += sorted({i % 4, (i + 1) % 4})
        offsets.append(len(docs))
    f.set_values("freq.terms", f.values("freq.terms") + list(range(old, old + n)))
    f.set_values("freq.offsets", offsets)
    f.set_values("freq.counts", f.values("freq.counts") + [1] * (len(docs) - len(f.values("freq.docs"))))
    f.set_values("freq.docs", docs)
    return f


FLIP_IN_CHILD = """
path, sound, far = sys.argv[1:4]
reference = quorvex.BM25()
reference.load_index(sound)
report = {}
for kwargs in ({"mmap": False}, {"mmap": True, "verify": True}, {"mmap": True}):
    try:
        quorvex.BM25().load_index(path, **kwargs)
        report[repr(kwargs)] = "loaded"
    except ValueError as error:
        report[repr(kwargs)] = str(error)
if report["{'mmap': True}"] == "loaded":
    model = quorvex.BM25()
    model.load_index(path, mmap=True)
    # A term whose bytes lie in the last block of the damaged section, then
    # one in its damaged first block.
    for name, term in (("far", far), ("near", "t5")):
        try:
            report[name] = model.get_topk([[term]], 2) == reference.get_topk([[term]], 2)
        except ValueError as error:
            report[name] = str(error)
    # The same term ranked by MaxScore, which reads its bound.
    try:
        report["near pruned"] = model._get_topk([["t5"]], 2, "maxscore") == reference._get_topk([["t5"]], 2, "maxscore")
    except ValueError as error:
        report["near pruned"] = str(error)
print(json.dumps(report))
"""


def flip(data, section, at, bit):
    """`data` with one bit of a section flipped, under the file's checksums."""
    offset, size = locate(data, section)
    assert size > 64 * 1024 and at < 64 * 1024
    out = bytearray(data)
    out[offset + at] ^= 1 << bit
    return bytes(out)


def place_in(data, term):
    f = IndexFile.parse(data)
    return term_ids(f).index(f.terms().index(term.encode()))


# (section, the byte of term t5 in it, the bit): an exponent bit of t5's idf
# (4.6e-308 instead of 2.0), a bit of its packed gaps, of its bound.
V3_FLIPS = [
    ("idf.values", lambda data: 8 * IndexFile.parse(data).terms().index(b"t5") + 6, 4),
    ("freq.data", lambda data: IndexFile.parse(data).values("freq.block_at")[place_in(data, "t5")] + 2, 0),
    ("tf.term_max", lambda data: 4 * place_in(data, "t5") + 3, 4),
]


@pytest.mark.parametrize("section, at, bit", V3_FLIPS, ids=[f[0] for f in V3_FLIPS])
def test_a_flipped_bit_in_a_mapped_bulk_section_is_never_answered_from(tmp_path, section, at, bit):
    """Read (or verified), the file is refused at load; mapped, only the
    blocks a query reads are checked: a term whose bytes lie in another block
    answers as the sound file does, the term in the damaged one is refused."""
    sound = tmp_path / "sound.idx"
    many_terms().save_index(str(sound))
    data = sound.read_bytes()
    path = tmp_path / "flipped.idx"
    path.write_bytes(flip(data, section, at(data), bit))
    report = child_report(FLIP_IN_CHILD, path, sound, "t23990")
    for kwargs in ("{'mmap': False}", "{'mmap': True, 'verify': True}"):
        assert f"the checksum of block 0 of section '{section}' does not match" in report[kwargs], report
    assert report["{'mmap': True}"] == "loaded" and report["far"] is True, report
    damaged = f"checksum of block 0 of section '{section}'"
    assert damaged in report["near pruned"], report
    if section == "tf.term_max":
        # Ranked as the automatic choice ranks it (a list this short is
        # summed, its bound unread): refused, or the sound file's answer.
        assert report["near"] is True or damaged in report["near"], report
    else:
        assert damaged in report["near"], report


@pytest.fixture(scope="module")
def grown_file(tmp_path_factory):
    """The plain fixture grown past a block (version 2)."""
    path = tmp_path_factory.mktemp("grown") / "sound.idx"
    path.write_bytes(grown(IndexFile.parse(fixture_bytes("plain"))).to_bytes())
    return path


@pytest.mark.parametrize("version", [2, 1])
@pytest.mark.parametrize("section", ["freq.docs", "idf.values"])
def test_a_flipped_bit_in_a_legacy_file(tmp_path, grown_file, section, version):
    """A version 1 or 2 file's postings and weights are checked whole and
    converted at load in both modes: a flipped bit there is refused at load,
    mapped or not. Its term tables, which need no conversion, are mapped as
    they are: checked by block where a query reads them (version 2), or by
    section (version 1, which has no block checksums)."""
    sound = tmp_path / "sound.idx"
    sound.write_bytes(IndexFile.parse(grown_file.read_bytes()).to_bytes(version=version))
    data = sound.read_bytes()
    f = IndexFile.parse(data)
    at = {"freq.docs": 4 * f.values("freq.offsets")[f.values("freq.terms").index(f.terms().index(b"t5"))],
          "idf.values": 8 * f.terms().index(b"t5") + 6}[section]
    path = tmp_path / "flipped.idx"
    path.write_bytes(flip(data, section, at, 4))
    report = child_report(FLIP_IN_CHILD, path, sound, "t11990")
    checksum = f"the checksum of block 0 of section '{section}'" if version == 2 else \
        f"the checksum of section '{section}'"
    assert checksum in report["{'mmap': False}"] and checksum in report["{'mmap': True, 'verify': True}"], report
    if section == "freq.docs":
        assert checksum in report["{'mmap': True}"], report
    elif version == 2:
        assert report["{'mmap': True}"] == "loaded" and report["far"] is True and checksum in report["near"], report
    else:
        assert report["{'mmap': True}"] == "loaded" and checksum in report["far"], report


def long_model(stored=False):
    """70,000 documents in count mode, of many lengths: postings, length
    classes (a byte each) and (stored) the columns' positions larger than a
    block; counts of c (and no other term) from 16 on in the large table;
    position indexes of every term. Term ids: b 0, c 1, a 2, e 3, f 4, d 5."""
    model = quorvex.BM25(counts=True)
    model.set_model([(["a"] if i % 3 else ["b"] + ["c"] * (1 + i % 20) + ["d"] * (i % 5)) +
                     ["e"] * (1 + i * 7 % 13) * (i % 2) + ["f"] * (i * 13 % 7) for i in range(70_000)])
    if stored:  # every column held explicitly
        model.tf = {**model.tf, "x": [float(i % 7 + 1) if i % 3 == 0 else 0.0 for i in range(70_000)]}
    return model


@pytest.fixture(scope="module")
def long_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("long")
    files = {}
    for stored in (False, True):
        files[stored] = folder / f"sound-{stored}.idx"
        long_model(stored).save_index(str(files[stored]))
    return files


def without_count(count):
    """The large table's weight of `count` given to count + 1 instead."""
    def edit(f):
        f.set_values("tf.large_counts", [c + 1 if c == count else c for c in f.values("tf.large_counts")])
    return edit


def index_of_term(term, change):
    """change(f, first word) on the words of `term`'s position index."""
    def edit(f):
        place = f.values("tf.index_places").index(term_ids(f).index(f.terms().index(term.encode())))
        change(f, place * len(f.values("tf.index_bits")) // len(f.values("tf.index_places")))
    return edit


POSTINGS_READERS = {"query", "scores", "tf", "freq", "set_tf"}
# (case, edit, stored, the term whose reading meets the damage, a term that
#  answers, words, the calls that refuse; a mapped query trusts bounds and
#  position indexes, which the read load, saves and pickles check)
LAZY_CASES = [
    ("block lasts out of order", swap_block_lasts("b"), False, "b", "a", "term 0 lists documents out of order",
     POSTINGS_READERS),
    ("gap width of 33 bits", block_byte("b", 0, 33, k=1), False, "b", "a", "a block of term 0 has impossible widths",
     POSTINGS_READERS),
    ("block last not the block's last document", block_last("b", lambda d: d + 1), False, "b", "a",
     "a block of term 0 does not end at its last document", POSTINGS_READERS),
    ("document of no length class", set_at("tf.class_of_doc", 0, 99), False, "b", "a", "no length class",
     {"query", "scores", "tf"}),
    ("a count the large table lacks", without_count(20), False, "c", "a", "no weight for count 20",
     {"query", "scores", "tf"}),
    ("a bound below its weights", set_at("tf.term_max", 0, 0.001), False, "b", "a",
     "the bound of term 0 does not match its weights", set()),
    ("a block's bound below its weights", block_bound("b", lambda v: v / 2), False, "b", "a",
     "the bound of a block of term 0 does not match its weights", set()),
    ("an index word that disagrees with its postings",
     index_of_term("b", lambda f, first: flip_bit("tf.index_bits", first + 3, 5)(f)), False, "b", "a",
     "a position index disagrees with its postings", set()),
    ("stored positions out of order", swap("tf.positions", 100, 101), True, "b", "a",
     "out of order or past its size", {"query", "scores", "tf", "set_tf"}),
]

LAZY_IN_CHILD = """
path, sound, damaged_term, sound_term = sys.argv[1:5]
reference = quorvex.BM25()
reference.load_index(sound)
queries = [[sound_term], [sound_term, "f"], ["f", "d"]]
report = {}
try:
    quorvex.BM25().load_index(path)
    report["read"] = "loaded"
except ValueError as error:
    report["read"] = str(error)
model = quorvex.BM25()
model.load_index(path, mmap=True)

def same():
    return (model.get_topk(queries, 3) == reference.get_topk(queries, 3) and
            model.get_scores(queries) == reference.get_scores(queries))

report["other terms"] = same()

def copy_of_save():
    model.save_index(path + ".again")
    quorvex.BM25().load_index(path + ".again")

calls = [("query", lambda: model.get_topk([[damaged_term, sound_term]], 2)),
         ("scores", lambda: model.get_scores([[damaged_term]])),
         ("tf", lambda: model.tf), ("freq", lambda: model.freq),
         ("save_index", copy_of_save), ("pickle", lambda: pickle.loads(pickle.dumps(model)))]
for name, call in calls:
    try:
        call()
        report[name] = "answered"
    except ValueError as error:
        report[name] = str(error)
report["after refusals"] = same()
model.idf = {**model.idf, "new": 1.0}  # a property write: the damage stays, unread
reference.idf = {**reference.idf, "new": 1.0}
report["after write"] = same()
# set_tf weighs every posting again, from the postings and the lengths.
try:
    model.set_tf(1.2, 0.7)
    reference.set_tf(1.2, 0.7)
    report["set_tf"] = "answered"
    report["after set_tf"] = same() and repr(model.tf) == repr(reference.tf)
except ValueError as error:
    report["set_tf"] = str(error)
    report["after set_tf"] = same()
print(json.dumps(report))
"""


@pytest.mark.parametrize("case, edit, stored, damaged_term, sound_term, words, refusing", LAZY_CASES,
                         ids=[c[0] for c in LAZY_CASES])
def test_damage_in_a_mapped_bulk_section_is_refused_where_read(tmp_path, long_files, case, edit, stored,
                                                               damaged_term, sound_term, words, refusing):
    """Damage under valid checksums in a version 5 file too large to check
    whole at a mapped load: read, the file is refused at once; mapped, where
    a query or a property read first reads the damaged term's postings or
    weights, while other terms answer as the sound file does, before and
    after. A bound or a position index that disagrees with its postings is
    used as its checksum vouches for it: a mapped query answers (its ranking
    is the file's), nothing crashes. A save or a pickle either refuses or
    copies the bytes as they are: the copy is then refused where it is
    loaded."""
    f = IndexFile.parse(long_files[stored].read_bytes())
    bulk = ["freq.data", "tf.positions" if stored else "tf.class_of_doc"]
    assert all(len(f.section(name).data) > 64 * 1024 for name in bulk)
    edit(f)
    path = tmp_path / "damaged.idx"
    path.write_bytes(f.to_bytes())
    report = child_report(LAZY_IN_CHILD, path, long_files[stored], damaged_term, sound_term)
    assert report["read"].startswith("Damaged index file: ") and words in report["read"], report
    assert report["other terms"] and report["after refusals"] and report["after write"], report
    assert report["after set_tf"], report
    for name in ("query", "scores", "tf", "freq", "set_tf"):
        if name in refusing:
            assert report[name].startswith("Damaged ") and words in report[name], (name, report)
        else:
            assert report[name] == "answered", (name, report)
    for name in ("save_index", "pickle"):
        assert report[name].startswith("Damaged ") and words in report[name], (name, report)


MAPPED_SAVE_IN_CHILD = """
import copy
path, words = sys.argv[1:3]
model = quorvex.BM25()
model.load_index(path, mmap=True)
target = path + ".earlier"
with open(target, "wb") as f:
    f.write(b"an earlier file")
report = {}
for name, call in [("save_index", lambda: model.save_index(target)),
                   ("pickle", lambda: pickle.dumps(model)), ("copy", lambda: copy.deepcopy(model))]:
    try:
        call()
        report[name] = "answered"
    except ValueError as error:
        report[name] = str(error)
report["earlier file"] = open(target, "rb").read().decode()
report["files"] = sorted(os.listdir(os.path.dirname(path)))
print(json.dumps(report))
"""


@pytest.mark.parametrize("case, edit, stored, damaged_term, sound_term, words, refusing", LAZY_CASES,
                         ids=[c[0] for c in LAZY_CASES])
def test_a_mapped_object_checks_what_a_save_copies(tmp_path, long_files, case, edit, stored, damaged_term,
                                                   sound_term, words, refusing):
    """A save or a pickle of a mapped object copies bytes that nothing may
    have read yet: it checks them first and refuses the damage, rather than
    write a file (or a pickle) that no load takes. The file the save would
    have replaced stays as it was, and no temporary file is left behind."""
    f = IndexFile.parse(long_files[stored].read_bytes())
    edit(f)
    path = tmp_path / "damaged.idx"
    path.write_bytes(f.to_bytes())
    report = child_report(MAPPED_SAVE_IN_CHILD, path, words)
    for name in ("save_index", "pickle", "copy"):
        assert report[name].startswith("Damaged ") and words in report[name], (name, report)
    assert report["earlier file"] == "an earlier file"
    assert report["files"] == ["damaged.idx", "damaged.idx.earlier"]


def test_version_1_files_load_in_both_modes(tmp_path, grown_file):
    """The fixtures, and a file of bulk sections, written back as version 1
    (no block checksums) load as their version 2 files do, in both modes."""
    files = {name: fixture_bytes(name) for name in FIXTURE_OF}
    files["grown"] = grown_file.read_bytes()
    queries = [["t5", "a"], ["t11990", "c"], ["b", "t7", "t7"], ["a", "e"]]
    for name, data in files.items():
        reference = quorvex.BM25F() if name == "BM25F" else quorvex.BM25()
        reference.load_index(str(grown_file) if name == "grown" else str(FIXTURES / f"{FIXTURE_OF[name]}.idx"))
        path = tmp_path / "old.idx"
        path.write_bytes(IndexFile.parse(data).to_bytes(version=1))
        for mapped in (False, True):
            loaded = type(reference)()
            loaded.load_index(str(path), mmap=mapped)
            if name != "grown":
                assert state(loaded) == state(reference), (name, mapped)
            else:  # 12,005 weight vectors of 5 values: the tables they come from
                assert (loaded.idf, loaded.df, loaded.freq) == (reference.idf, reference.df, reference.freq)
            assert loaded.get_scores(queries) == reference.get_scores(queries), (name, mapped)
            assert loaded.get_topk(queries, 2) == reference.get_topk(queries, 2), (name, mapped)


@pytest.mark.parametrize("counts", [False, True])
@pytest.mark.parametrize("lengths, written", [(40, 1), (300, 8)], ids=["under 257 classes", "over 256 classes"])
def test_length_classes_in_every_width(tmp_path, lengths, written, counts):
    """Each document's length class is written in the narrowest width that
    holds every class, a byte or two; a file holding them in any of the three
    widths (four bytes, as earlier files do) loads in both modes, ranks as
    the fitted model, and is written again as it was read."""
    corpus = [["a"] * (1 + i % 3) + ["b"] * (i % lengths) + ["c"] * (i % 7 == 0) for i in range(2 * lengths)]
    fitted = quorvex.BM25(counts=counts)
    fitted.set_model(corpus)
    sound = tmp_path / "sound.idx"
    fitted.save_index(str(sound))
    f = IndexFile.parse(sound.read_bytes())
    assert f.section("tf.class_of_doc").kind == written
    classes = f.values("tf.class_of_doc")
    assert max(classes) + 1 == len(f.values("tf.dense")) // 16 == len({len(doc) for doc in corpus})
    queries = [["a", "b"], ["c"], ["b", "c", "a", "b"]]
    for kind in (1, 8, 2):
        if kind == 1 and written != 1:
            continue
        f.set_values("tf.class_of_doc", classes, kind=kind)
        path = tmp_path / f"kind{kind}.idx"
        path.write_bytes(f.to_bytes())
        for mapped in (False, True):
            loaded = quorvex.BM25()
            loaded.load_index(str(path), mmap=mapped)
            assert loaded.get_topk(queries, 7) == fitted.get_topk(queries, 7), (kind, mapped)
            assert loaded.get_scores(queries) == fitted.get_scores(queries), (kind, mapped)
            assert loaded.tf == fitted.tf, (kind, mapped)
            again = tmp_path / "again.idx"
            loaded.save_index(str(again))
            assert again.read_bytes() == path.read_bytes(), (kind, mapped)


@pytest.mark.parametrize("header, words", [
    (lambda f: setattr(f, "version", 6), "format version 6; this module reads versions 1 to 5"),
    (lambda f: setattr(f, "block_size", 65535), "a block size of 65535 bytes"),
], ids=["newer version", "odd block size"])
@pytest.mark.parametrize("version", [5, 2])
def test_container_fields_are_checked(tmp_path, header, words, version):
    path = tmp_path / "model.idx"
    f = IndexFile.parse(saved("BM25", path) if version == 5 else fixture_bytes("BM25"))
    header(f)
    path.write_bytes(f.to_bytes())
    for mapped in (False, True):
        with pytest.raises(ValueError, match=words):
            quorvex.BM25().load_index(str(path), mmap=mapped)


@pytest.mark.parametrize("version", [5, 2])
def test_a_section_flagged_against_its_size_is_refused(tmp_path, version):
    """The bulk flag must say what the size says: a small section flagged bulk
    would otherwise escape the checks of a mapped load."""
    path = tmp_path / "model.idx"
    data = bytearray(saved("BM25", path) if version == 5 else fixture_bytes("BM25"))
    count = struct.unpack_from("<I", data, 40)[0]
    entry = next(128 + 64 * i for i in range(count) if data[128 + 64 * i:128 + 64 * i + 32].rstrip(b"\0") == b"idf.values")
    struct.pack_into("<I", data, entry + 60, 1)
    struct.pack_into("<Q", data, 64, xxh64(data[128:128 + 64 * count]))
    struct.pack_into("<Q", data, 120, xxh64(data[:120]))
    path.write_bytes(bytes(data))
    for mapped in (False, True):
        with pytest.raises(ValueError, match="section 'idf.values' has flags 1"):
            quorvex.BM25().load_index(str(path), mmap=mapped)


MUTATE_IN_CHILD = """
import random
from index_edit import IndexFile, mutate
path, seed, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
good = open(path, "rb").read()
rng = random.Random(seed)
reasons = []
answered = 0
for _ in range(rounds):
    f = IndexFile.parse(good)
    what = mutate(f, rng)
    with open(path + ".case", "wb") as out:
        out.write(f.to_bytes())
    for mapped in (False, True):
        try:
            model = quorvex.BM25()
            model.load_index(path + ".case", mmap=mapped)
            model.get_topk([["a", "c"], ["b"]], 2)
            model.get_topk([["a", "b"]], 5)
            model.tf, model.freq
            answered += 1
        except IndexError:
            pass  # doc_n past a column's length, as a property write may leave it
        except ValueError as error:
            reasons.append([what, str(error)])
print(json.dumps([answered, reasons]))
"""


@pytest.mark.parametrize("model_name, version", [("BM25", 2), ("counts", 5), ("wide", 5)])
def test_index_edit_mutator_reaches_the_table_checks(tmp_path, model_name, version):
    """The fuzzing mutator's changes keep every checksum valid: the files it
    makes are refused for what their tables hold, or load and answer. In a
    version 5 file they reach the checks of blocks, weights, bounds and
    position indexes."""
    path = tmp_path / "model.idx"
    path.write_bytes(saved(model_name, path) if version == 5 else fixture_bytes(model_name))
    answered, reasons = child_report(MUTATE_IN_CHILD, path, 5, 150)
    assert reasons and answered
    for what, reason in reasons:
        assert reason.startswith("Damaged ") and "checksum" not in reason, (what, reason)
    if version == 5:
        said = " ".join(reason for _, reason in reasons)
        for words in ("a block of term", "does not match its weights", "length class"):
            assert words in said, (words, reasons)
