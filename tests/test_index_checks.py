"""Index files whose checksums are valid but whose tables are not: every array
a load takes is checked against the others before anything reads through it,
so each damaged table is refused with a clear ValueError, in both load modes
and through pickle.loads, the object left as it was and usable afterwards;
nothing crashes and nothing costs more memory than the file justifies.

The files are a sound file's sections changed with tests/index_edit.py, which
recomputes every checksum. Each load runs in a child process, which a crash
would end, so that a crash fails its test instead of the run.
"""

import pickle
import struct

import pytest

import quorvex
from index_edit import EMPTY_SLOT, U64, IndexFile, locate, xxh64
from test_hostile import child_report

DOCS = [["a"] * 300 + ["b"], ["b", "c"], ["c"], ["a", "d", "e"], []]


def bm25():
    """Count mode (a count of 300: an escaped count), derived columns and two
    stored ones (a sparse one of another fill, a dense one)."""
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


MODELS = {"BM25": bm25, "background": bm25_background, "BM25F": bm25f}
# What each kind of object is asked after a refused load: every call that
# crashed on a damaged object that had loaded.
FOLLOW_UPS = {
    "BM25": "model.set_tf(1.2, 0.7)",
    "background": "model.set_tf(1.2, 0.7)",
    "BM25F": "model.set_tf(2, 1.5, [0.75, 0.75], [1.0, 1.0])",
}


def edited(model_name, tmp_path, edit):
    path = tmp_path / f"{model_name}.idx"
    MODELS[model_name]().save_index(str(path))
    f = IndexFile.parse(path.read_bytes())
    edit(f)
    return f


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


def sized(name, values):
    return lambda f: f.set_values(name, values)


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


# (model, case, edit, words of the refusal)
CASES = [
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


def sound_files(model_name, tmp_path):
    model = MODELS[model_name]()
    sound = tmp_path / "sound.idx"
    model.save_index(str(sound))
    model_file = tmp_path / "model.pkl"
    model.save_model(str(model_file))
    return sound, model_file


@pytest.mark.parametrize("model_name, case, edit, words", CASES, ids=[c[1] for c in CASES])
def test_damaged_table_is_refused_in_every_load(tmp_path, model_name, case, edit, words):
    f = edited(model_name, tmp_path, edit)
    damaged = tmp_path / "damaged.idx"
    damaged.write_bytes(f.to_bytes())
    sound, model_file = sound_files(model_name, tmp_path)
    report = child_report(CHECK_IN_CHILD, model_name, damaged, sound, model_file, tmp_path / "spare.idx")
    for mode in ("read", "mmap", "pickle"):
        kind, message = report[mode][:2]
        assert kind == "ValueError" and message.startswith("Damaged index file: ") and words in message, (mode, report)
    assert report["read"][2] and report["mmap"][2], report


def test_the_edit_helper_writes_what_the_module_writes(tmp_path):
    """Parsing and writing back a file the module wrote gives its bytes, in
    both versions: the edits above change only what they mean to."""
    path = tmp_path / "model.idx"
    big = quorvex.BM25()
    big.set_model([[f"t{i}", f"t{i + 1}"] for i in range(12000)])
    for model in (bm25(), bm25f(), big):
        model.save_index(str(path))
        data = path.read_bytes()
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
@pytest.mark.parametrize("documents", [20_000_000, 2**40])
def test_a_count_larger_than_the_file_is_refused(tmp_path, documents):
    """A 12 KB file whose postings claim millions of documents: reading freq
    would build a dict per document."""
    path = tmp_path / "model.idx"
    model = quorvex.BM25()
    model.set_model(DOCS)
    model.save_index(str(path))
    f = IndexFile.parse(path.read_bytes())
    f.set_values("freq.documents", [documents])
    path.write_bytes(f.to_bytes())
    assert path.stat().st_size < 16_000
    report = child_report(MEMORY_IN_CHILD, path, documents)
    for mode in ("read", "mmap"):
        kind, message, unchanged = report[mode]
        assert kind == "ValueError" and f"claim {documents} documents" in message and unchanged, report


@pytest.mark.parametrize("make, write", [
    (bm25, lambda m: setattr(m, "freq", m.freq + [{}] * 50_000)),
    (bm25, lambda m: setattr(m, "tf", {**m.tf, "long": [0.0] * 50_000 + [1.0]})),
    (bm25f, lambda m: setattr(m, "field_freq", [m.field_freq[0] + [{}] * 50_000, m.field_freq[1]])),
], ids=["many empty documents", "a long column", "a field of many empty documents"])
def test_tables_claiming_more_than_their_arrays_still_round_trip(tmp_path, make, write):
    """A hand-written table may hold many empty documents (or a column many
    fill values) in few bytes: the file is padded to back the count."""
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


def many_terms(n=12_000):
    """idf and df of more than 64 KiB: bulk sections, checked by block."""
    model = quorvex.BM25()
    model.set_model([[f"t{i}", f"t{i + 1}"] for i in range(n)])
    return model


FLIP_IN_CHILD = """
path, version = sys.argv[1], int(sys.argv[2])
model = quorvex.BM25()
report = {}
for kwargs in ({"mmap": False}, {"mmap": True, "verify": True}):
    try:
        quorvex.BM25().load_index(path, **kwargs)
        report[repr(kwargs)] = "loaded"
    except ValueError as error:
        report[repr(kwargs)] = str(error)
model.load_index(path, mmap=True)
# A term whose idf lies in the last block (sound in version 2), then one in
# the damaged first block.
for name, term in (("far", "t11990"), ("near", "t5")):
    try:
        report[name] = model.get_topk([[term]], 2)
    except ValueError as error:
        report[name] = str(error)
print(json.dumps(report))
"""


@pytest.mark.parametrize("version", [2, 1])
def test_a_flipped_bit_in_a_mapped_bulk_section_is_never_answered_from(tmp_path, version):
    model = many_terms()
    path = tmp_path / "model.idx"
    model.save_index(str(path))
    data = bytearray(IndexFile.parse(path.read_bytes()).to_bytes(version=version))
    offset, size = locate(bytes(data), "idf.values")
    assert size > 64 * 1024
    data[offset + 8 * 5 + 6] ^= 0x10  # an exponent bit of t5's idf: 4.6e-308 instead of 2.0
    path.write_bytes(bytes(data))
    report = child_report(FLIP_IN_CHILD, path, version)
    for kwargs in ("{'mmap': False}", "{'mmap': True, 'verify': True}"):
        assert "checksum" in report[kwargs] and "'idf.values'" in report[kwargs], report
    if version == 2:
        # Only the blocks a query reads are checked: other terms answer.
        assert report["far"] == [list(map(list, r)) for r in model.get_topk([["t11990"]], 2)]
        assert "checksum of block 0 of section 'idf.values'" in report["near"], report
    else:
        # No block checksums: the section is checked whole where first read.
        assert "checksum of section 'idf.values'" in report["far"], report


def long_model():
    """Documents of five lengths, a stored sparse column ("x") and postings,
    positions, values and length classes all larger than a block."""
    model = quorvex.BM25()
    model.set_model([["a"] if i % 3 else ["b", "c"] + ["d"] * (i % 5) for i in range(60_000)])
    model.tf = {**model.tf, "x": [float(i % 7 + 1) if i % 3 == 0 else 0.0 for i in range(60_000)]}
    return model


def swap_postings_of(term):
    def edit(f):
        docs = f.values("freq.docs")
        first = f.values("freq.offsets")[f.values("freq.terms").index(f.terms().index(term))]
        docs[first], docs[first + 1] = docs[first + 1], docs[first]
        f.set_values("freq.docs", docs)
    return edit


def reclass_doc(d):
    def edit(f):
        classes = f.values("tf.class_of_doc")
        classes[d] = 99
        f.set_values("tf.class_of_doc", classes)
    return edit


def recount_first_posting_of(term):
    def edit(f):
        counts = f.values("freq.counts")
        counts[f.values("freq.offsets")[f.values("freq.terms").index(f.terms().index(term))]] = 7
        f.set_values("freq.counts", counts)
    return edit


# (case, edit, the term whose column reads the damage, a term that answers,
#  words, whether freq reads it too). Term ids: b 0, c 1, a 2, d 3, x 4; the
# columns of a and x are stored, the others rebuilt from the postings.
LAZY_CASES = [
    ("postings out of order", swap_postings_of(b"b"), "b", "a", "lists documents out of order", True),
    ("stored positions out of order", swap("tf.positions", 100, 101), "a", "b", "out of order or past its size",
     False),
    ("document of no length class", reclass_doc(0), "b", "a", "no length class", False),
    ("count without a weight", recount_first_posting_of(b"c"), "c", "a", "no weight for a document's count", False),
]

LAZY_IN_CHILD = """
path, sound, damaged_term, sound_term = sys.argv[1:5]
reference = quorvex.BM25()
reference.load_index(sound)
report = {}
try:
    quorvex.BM25().load_index(path)
    report["read"] = "loaded"
except ValueError as error:
    report["read"] = str(error)
model = quorvex.BM25()
model.load_index(path, mmap=True)
report["other term"] = model.get_topk([[sound_term]], 3) == reference.get_topk([[sound_term]], 3)
for name, call in [("query", lambda: model.get_topk([[damaged_term]], 2)), ("tf", lambda: model.tf),
                   ("freq", lambda: model.freq), ("set_tf", lambda: model.set_tf(1.2, 0.7)),
                   ("save_index", lambda: model.save_index(path + ".again")),
                   ("pickle", lambda: pickle.dumps(model))]:
    try:
        call()
        report[name] = "answered"
    except ValueError as error:
        report[name] = str(error)
model.idf = {**model.idf, "new": 1.0}  # a property write: the damage stays, unread
report["after write"] = model.get_topk([[sound_term]], 3) == reference.get_topk([[sound_term]], 3)
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def long_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("long") / "sound.idx"
    long_model().save_index(str(path))
    return path


@pytest.mark.parametrize("case, edit, damaged_term, sound_term, words, in_freq", LAZY_CASES,
                         ids=[c[0] for c in LAZY_CASES])
def test_damage_in_a_mapped_bulk_section_is_refused_where_read(tmp_path, long_file, case, edit, damaged_term,
                                                               sound_term, words, in_freq):
    """Damage under valid checksums in sections too large to check whole at a
    mapped load: read, the file is refused at once; mapped, where a query, a
    property read or a save reads the damaged part, while other terms answer
    as the sound file does."""
    f = IndexFile.parse(long_file.read_bytes())
    assert all(len(f.section(name).data) > 64 * 1024
               for name in ("freq.docs", "freq.counts", "tf.positions", "tf.class_of_doc"))
    edit(f)
    path = tmp_path / "damaged.idx"
    path.write_bytes(f.to_bytes())
    report = child_report(LAZY_IN_CHILD, path, long_file, damaged_term, sound_term)
    assert report["read"].startswith("Damaged index file: ") and words in report["read"], report
    assert report["other term"] and report["after write"], report
    # set_tf, like a read of tf and a save, builds every column first.
    refusing = ["query", "tf", "set_tf", "save_index", "pickle"] + (["freq"] if in_freq else [])
    for name in refusing:
        assert report[name].startswith("Damaged ") and words in report[name], (name, report)
    if not in_freq:
        assert report["freq"] == "answered", report


def test_version_1_files_load_in_both_modes(tmp_path):
    for model, whole in ((bm25(), True), (bm25f(), True), (many_terms(), False)):
        path = tmp_path / "old.idx"
        model.save_index(str(path))
        path.write_bytes(IndexFile.parse(path.read_bytes()).to_bytes(version=1))
        for mapped in (False, True):
            loaded = type(model)()
            loaded.load_index(str(path), mmap=mapped)
            if whole:
                assert state(loaded) == state(model)
            else:  # 12,000 weight vectors of 12,000 values: the tables they come from
                assert (loaded.idf, loaded.df, loaded.freq) == (model.idf, model.df, model.freq)
            queries = [["t5", "a"], ["t11990", "c"], ["b", "t7", "t7"]]
            assert loaded.get_scores(queries) == model.get_scores(queries)
            assert loaded.get_topk(queries, 2) == model.get_topk(queries, 2)


@pytest.mark.parametrize("header, words", [
    (lambda f: setattr(f, "version", 3), "format version 3; this module reads versions 1 to 2"),
    (lambda f: setattr(f, "block_size", 65535), "a block size of 65535 bytes"),
], ids=["newer version", "odd block size"])
def test_container_fields_are_checked(tmp_path, header, words):
    f = edited("BM25", tmp_path, header)
    path = tmp_path / "damaged.idx"
    path.write_bytes(f.to_bytes())
    for mapped in (False, True):
        with pytest.raises(ValueError, match=words):
            quorvex.BM25().load_index(str(path), mmap=mapped)


def test_a_section_flagged_against_its_size_is_refused(tmp_path):
    """The bulk flag must say what the size says: a small section flagged bulk
    would otherwise escape the checks of a mapped load."""
    path = tmp_path / "model.idx"
    bm25().save_index(str(path))
    data = bytearray(path.read_bytes())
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
path, seed = sys.argv[1], int(sys.argv[2])
good = open(path, "rb").read()
rng = random.Random(seed)
reasons = []
for _ in range(60):
    f = IndexFile.parse(good)
    what = mutate(f, rng)
    with open(path + ".case", "wb") as out:
        out.write(f.to_bytes())
    for mapped in (False, True):
        try:
            model = quorvex.BM25()
            model.load_index(path + ".case", mmap=mapped)
            model.get_topk([["a", "c"], ["b"]], 2)
            model.tf, model.freq
        except IndexError:
            pass  # doc_n past a column's length, as a property write may leave it
        except ValueError as error:
            reasons.append([what, str(error)])
print(json.dumps(reasons))
"""


def test_index_edit_mutator_reaches_the_table_checks(tmp_path):
    """The fuzzing mutator's changes keep every checksum valid: the files it
    makes are refused for what their tables hold, or load and answer."""
    path = tmp_path / "model.idx"
    bm25().save_index(str(path))
    reasons = child_report(MUTATE_IN_CHILD, path, 5)
    assert reasons
    for what, reason in reasons:
        assert reason.startswith("Damaged ") and "checksum" not in reason, (what, reason)
