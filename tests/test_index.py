"""Index files and pickling: the whole native state, bit for bit, in both load
modes; refused files that change nothing and crash nothing; saves that replace
files whole."""

import copy
import multiprocessing
import os
import pickle
import re
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quorvex
from conftest import BASE_PROPERTIES, OWN_PROPERTIES, TOY, TWO_FIELDS
from test_properties import same

CLASSES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
QUERIES = [["a", "c"], ["b"], ["zz"], ["c", "c", "a"], []]


def corpus(seed=1, docs=60):
    rng = random.Random(seed)
    words = [f"w{i}" for i in range(30)] + ["", "é", "A"]
    return [[rng.choice(words) for _ in range(rng.randint(0, 8))] for _ in range(docs)]


def fitted(cls, counts=False, docs=None):
    model = getattr(quorvex, cls)(counts=counts)
    documents = docs if docs is not None else corpus()
    if cls == "BM25F":
        model.set_model([[d[:2] for d in documents], [d[2:] for d in documents]])
    elif cls == "Base":
        model.init(documents)
        model.set_idf()
    else:
        model.set_model(documents)
    return model


def hand_written(cls):
    """A fitted model with tables that no fit writes: odd values, short and
    long vectors, terms only some tables hold."""
    model = fitted(cls)
    model.tf = {**model.tf, "odd": [-0.0, float("nan"), float("inf"), 1e-310] + [0.5] * 3,
                "dense": [float(i) for i in range(model.doc_n)]}
    model.idf = {**model.idf, "only-idf": -0.0}
    model.df = {**model.df, "only-df": 3.0}
    model.freq = model.freq[:-1] + [{"many": 2**64 - 1, "w1": 300}]
    return model


def state(model, cls):
    names = BASE_PROPERTIES + OWN_PROPERTIES[cls] + ["counts"]
    return {name: getattr(model, name) for name in names}


def answers(model):
    n = min(3, model.doc_n)
    return model.get_scores(QUERIES), model.get_topk(QUERIES, n)


def assert_same_model(got, want, cls):
    assert same(state(got, cls), state(want, cls))
    assert same(answers(got), answers(want))


def assert_loads_as(path, model, cls):
    """The index file at `path`, read and mapped, gives back `model` exactly."""
    for mapped in (False, True):
        loaded = getattr(quorvex, cls)()
        loaded.load_index(path, mmap=mapped)
        assert_same_model(loaded, model, cls)


MAKERS = {"fitted": fitted, "counts": lambda cls: fitted(cls, counts=True), "hand-written": hand_written}


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("kind", list(MAKERS))
def test_round_trips_bit_for_bit(tmp_path, cls, kind):
    if cls == "Base" and kind == "hand-written":
        pytest.skip("Base has no weights of its own to write by hand")
    model = MAKERS[kind](cls)
    path = str(tmp_path / "model.idx")
    model.save_index(path)
    assert_loads_as(path, model, cls)
    for copied in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model), copy.copy(model)):
        assert type(copied) is type(model)
        assert_same_model(copied, model, cls)


@pytest.mark.parametrize("longest, width", [(3, 2), (70_000, 4), (2**40, 8)])
def test_lengths_of_every_width_round_trip(tmp_path, longest, width):
    """Lengths are held in 16, 32 or 64 bits, as the longest needs: each
    width gives back the same lengths and numbers, read or mapped, and a
    version 3 file, whose lengths are 64-bit, as earlier releases wrote it,
    loads alike."""
    from index_edit import IndexFile, as_version
    model = quorvex.BM25(counts=True)
    model.set_model([["a", "b"], ["b"] * 70_000 if longest == 70_000 else ["b", "b"], ["c", "a"]])
    model.dl = [2, longest, 2]
    model.set_tf(1.5, 0.75)
    path = tmp_path / "model.idx"
    model.save_index(str(path))
    f = IndexFile.parse(path.read_bytes())
    assert len(f.section("dl").data) == 3 * width
    assert_loads_as(str(path), model, "BM25")
    path.write_bytes(as_version(f, 3).to_bytes())
    assert_loads_as(str(path), model, "BM25")


def test_narrow_offsets_and_superblock_index_counts_round_trip(tmp_path):
    """Offsets are written as narrow as they fit, and position indexes count
    in 16 bits from a base per 65,536 documents. A collection past one
    superblock, whose two long lists have indexes, gives back the same
    rankings read and mapped; so does the same file in the layouts of
    versions 4 and 3 (64-bit offsets, a 32-bit count per index word)."""
    from index_edit import U16, U32, IndexFile, as_version
    docs = [["common", f"w{i % 5000}"] + (["rare"] if i % 3 == 0 else []) for i in range(70_000)]
    model = quorvex.BM25(counts=True)
    model.set_model(docs)
    path = tmp_path / "model.idx"
    model.save_index(str(path))
    f = IndexFile.parse(path.read_bytes())
    assert f.section("freq.offsets").kind == U32 and f.section("tf.index_before").kind == U16
    assert len(f.values("tf.index_base")) == 2 * 2  # two indexes of two superblocks
    small = quorvex.BM25()
    small.set_model(docs[:100])
    small.save_index(str(tmp_path / "small.idx"))
    assert IndexFile.parse((tmp_path / "small.idx").read_bytes()).section("freq.block_at").kind == U16
    queries = [["common", "rare"], ["rare", "w7", "common"], ["w3"], ["rare"]]
    expected = [model._get_topk(queries, 7, s) for s in ("exhaustive", "maxscore")]
    assert [r["indices"] for r in expected[0]] == [r["indices"] for r in expected[1]]
    for version in (5, 4, 3):
        data = f.to_bytes() if version == 5 else as_version(IndexFile.parse(path.read_bytes()), version).to_bytes()
        (tmp_path / "v.idx").write_bytes(data)
        for kwargs in ({"mmap": False}, {"mmap": True}, {"mmap": True, "verify": True}):
            loaded = quorvex.BM25()
            loaded.load_index(str(tmp_path / "v.idx"), **kwargs)
            for s, want in zip(("exhaustive", "maxscore"), expected):
                got = loaded._get_topk(queries, 7, s)
                assert [(r["indices"], r["scores"]) for r in got] == [(r["indices"], r["scores"]) for r in want]


@pytest.mark.parametrize("cls", ["BM25", "BM25T", "BM25F", "TFIDF"])
def test_round_trip_of_a_model_read_from_a_model_file(tmp_path, cls):
    model = fitted(cls)
    model.save_model(str(tmp_path / "model.pkl"))
    loaded = getattr(quorvex, cls)()
    loaded.load_model(str(tmp_path / "model.pkl"))
    loaded.save_index(str(tmp_path / "model.idx"))
    again = getattr(quorvex, cls)()
    again.load_index(str(tmp_path / "model.idx"), mmap=True)
    assert_same_model(again, loaded, cls)


def test_compact_for_a_fit_and_whole_for_written_weights(tmp_path):
    """A fitted model's columns are rebuilt from the postings, so its file
    holds no weight per posting; weights that depend on more than a
    document's length and count are stored as they are."""
    model = fitted("BM25", docs=corpus(docs=3000))
    model.save_index(str(tmp_path / "fit.idx"))
    postings = sum(len(d) for d in model.freq)
    fit_size = os.path.getsize(tmp_path / "fit.idx")
    assert fit_size < 6 * postings + 24 * len(model.df) + 12 * 3000 + 64 * 1024
    written = fitted("BM25", docs=corpus(docs=3000))
    written.tf = {t: [v + i * 1e-9 if v else v for i, v in enumerate(w)] for t, w in written.tf.items()}
    written.save_index(str(tmp_path / "written.idx"))
    # Written weights cost a position and a value per listed document; the
    # fit's file holds compressed postings and no weight per posting at all.
    assert os.path.getsize(tmp_path / "written.idx") >= 12 * postings > fit_size
    again = quorvex.BM25()
    again.load_index(str(tmp_path / "written.idx"))
    assert same(again.tf, written.tf)


@pytest.mark.parametrize("cls", ["BM25", "BM25Plus"])
def test_weights_moved_to_other_documents_are_kept(tmp_path, cls):
    """Columns whose every weight is one the fit computes, but which list other
    documents than their term's postings: two terms each move a weight (scaled
    differently) from a document holding the term to one lacking both."""
    model = fitted(cls, docs=corpus(docs=300))
    tf = model.tf
    common = {t: max(set(tf[t]), key=tf[t].count) for t in ("w1", "w2")}
    lacking = next(d for d in range(model.doc_n) if all(tf[t][d] == common[t] for t in common))
    for term, scale in (("w1", 1.0), ("w2", 0.5)):
        weights = list(tf[term])
        holder = next(d for d, v in enumerate(weights) if v != common[term])
        weights[lacking], weights[holder] = weights[holder] * scale, common[term]
        tf[term] = weights
    model.tf = tf
    path = str(tmp_path / "moved.idx")
    model.save_index(path)
    assert_loads_as(path, model, cls)


def test_load_into_another_class_is_refused_and_changes_nothing(tmp_path):
    path = str(tmp_path / "bm25.idx")
    fitted("BM25").save_index(path)
    other = fitted("BM11")
    before = state(other, "BM11")
    with pytest.raises(ValueError, match="BM25 model, not a BM11"):
        other.load_index(path)
    assert same(state(other, "BM11"), before)
    # A pickled object's state unpickles into its own class only.
    state_of_bm25 = fitted("BM25").__getstate__()
    with pytest.raises(ValueError, match="BM25 model, not a BM11"):
        quorvex.BM11.__new__(quorvex.BM11).__setstate__(state_of_bm25)


def test_mapped_model_changes_copy_and_leave_the_file_alone(tmp_path):
    path = tmp_path / "model.idx"
    model = fitted("BM25")
    model.save_index(str(path))
    original = path.read_bytes()
    mapped = quorvex.BM25()
    mapped.load_index(str(path), mmap=True)
    mapped.idf = {**mapped.idf, "a": 9.0}
    mapped.tf = {**mapped.tf, "a": [1.0] * mapped.doc_n}
    mapped.set_tf(0.5, 0.25)
    mapped.dl = mapped.dl[:-1] + [1]
    assert path.read_bytes() == original
    again = quorvex.BM25()
    again.load_index(str(path), mmap=True)
    assert_same_model(again, model, "BM25")


def test_replacing_a_mapped_file_leaves_the_loaded_model_alone(tmp_path):
    path = str(tmp_path / "model.idx")
    first = fitted("BM25", docs=corpus(seed=1))
    first.save_index(path)
    mapped = quorvex.BM25()
    mapped.load_index(path, mmap=True)
    second = fitted("BM25", docs=corpus(seed=2, docs=10))
    second.save_index(path)  # replaced by rename: the mapping keeps the old bytes
    assert_same_model(mapped, first, "BM25")


def _topk_in_worker(model):
    return model.get_topk(QUERIES, 3)


def test_models_travel_to_worker_processes():
    model = fitted("BM25T", counts=True)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        results = pool.map(_topk_in_worker, [model, model])
    assert all(same(result, model.get_topk(QUERIES, 3)) for result in results)


# Every truncation, flipped bytes and random bytes, each loaded in both modes
# in a child process, which a crash would end: each must raise ValueError
# (OSError for none here) and leave the object exactly as it was.
DAMAGE = r"""
import random, sys
import quorvex
cls, path, mode = sys.argv[1], sys.argv[2], sys.argv[3]
good = open(path, "rb").read()
rng = random.Random(7)
if mode == "truncate":
    cases = [good[:n] for n in range(len(good))]
elif mode == "flip":
    cases = []
    for at in range(len(good)):
        data = bytearray(good)
        data[at] ^= 1 << rng.randrange(8)
        cases.append(bytes(data))
else:
    cases = [bytes(rng.randrange(256) for _ in range(rng.randrange(4096))) for _ in range(200)]
    cases += [good[:128] + bytes(rng.randrange(256) for _ in range(len(good) - 128)) for _ in range(100)]
model = getattr(quorvex, cls)()
model.set_model([["x", "y"], ["y"]])
before = repr((model.tf, model.idf, model.df, model.freq, model.dl, model.doc_n))
refused = accepted = 0
for i, data in enumerate(cases):
    with open(path + ".case", "wb") as f:
        f.write(data)
    for mapped in (False, True):
        try:
            model.load_index(path + ".case", mmap=mapped)
        except ValueError:
            refused += 1
            now = repr((model.tf, model.idf, model.df, model.freq, model.dl, model.doc_n))
            assert now == before, f"case {i}: a refused load changed the model"
            continue
        # Accepted (a flip in padding, or in a large section a mapped load
        # checks only where it reads): every query gives numbers or a clear error.
        accepted += 1
        try:
            model.get_topk([["a", "c"], ["b"]], min(2, model.doc_n))
            model.get_scores([["a"]])
        except (ValueError, IndexError):
            pass
        model = getattr(quorvex, cls)()
        model.set_model([["x", "y"], ["y"]])
print(refused, accepted)
"""


@pytest.mark.parametrize("mode", ["truncate", "flip", "random"])
def test_damaged_files_are_refused_without_a_crash(tmp_path, mode):
    path = str(tmp_path / "toy.idx")
    model = quorvex.BM25()
    model.set_model(TOY)
    model.save_index(path)
    proc = subprocess.run([sys.executable, "-c", DAMAGE, "BM25", path, mode], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    refused, accepted = map(int, proc.stdout.split())
    assert refused > 0
    if mode == "truncate":
        assert accepted == 0  # the header gives the size: no truncation passes


def test_a_mapped_load_checks_bulk_sections_on_request(tmp_path):
    """A flip inside a large section is found by its checksum when the file is
    read, or mapped with verify=True; a plain mapped load takes it, and the
    query that reads the damaged postings raises or answers, never crashes."""
    path = tmp_path / "big.idx"
    model = fitted("BM25", docs=corpus(docs=20000))
    model.save_index(str(path))
    from index_edit import section_spans
    data = bytearray(path.read_bytes())
    offset, size = section_spans(data)["freq.data"]
    data[offset + size // 2] ^= 0xFF  # inside the postings' documents
    path.write_bytes(bytes(data))
    for kwargs in ({"mmap": False}, {"mmap": True, "verify": True}):
        with pytest.raises(ValueError, match="checksum"):
            quorvex.BM25().load_index(str(path), **kwargs)
    mapped = quorvex.BM25()
    mapped.load_index(str(path), mmap=True)
    for word in (f"w{i}" for i in range(30)):
        try:
            mapped.get_topk([[word]], 3)
        except ValueError as error:
            assert "Damaged" in str(error)


def test_interrupted_save_leaves_the_earlier_file(tmp_path):
    path = str(tmp_path / "model.idx")
    small = fitted("BM25", docs=corpus(seed=3, docs=20))
    small.save_index(path)
    script = textwrap.dedent(f"""
        import quorvex, random, sys
        rng = random.Random(1)
        docs = [[f"t{{rng.randrange(100000)}}" for _ in range(20)] for _ in range(100000)]
        m = quorvex.BM25()
        m.set_model(docs)
        m.idf = {{**m.idf, **{{f"x{{i}}": 1.0 for i in range(100000)}}}}
        print("saving", flush=True)
        while True:
            m.save_index({path!r})
    """)
    with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True) as child:
        assert child.stdout.readline().strip() == "saving"
        time.sleep(0.3)
        child.send_signal(signal.SIGKILL)
        child.wait()
    loaded = quorvex.BM25()
    loaded.load_index(path)
    # Either the earlier file or a complete new one, never a broken one, and
    # no temporary file (the unnamed one vanished with the process).
    assert loaded.doc_n in (small.doc_n, 100000)
    assert os.listdir(tmp_path) == ["model.idx"]


def test_save_model_that_cannot_fit_points_to_index_files(tmp_path):
    """A model whose file image (a float per term and document) exceeds this
    machine's memory: a clear MemoryError before anything is built."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    side = int((memory / 4) ** 0.5) + 1  # documents = terms = side: 8 x side^2 > 2 x memory
    model = quorvex.BM25()
    model.set_model([[f"t{i}"] for i in range(side)])
    with pytest.raises(MemoryError, match="save_index"):
        model.save_model(str(tmp_path / "huge.pkl"))
    assert not os.path.exists(tmp_path / "huge.pkl")


# ---------------------------------------------------------------------------
# quorvex.load_index: a file of any class, as an object of that class


class Derived(quorvex.BM25):
    pass


@pytest.mark.parametrize("cls", CLASSES)
def test_module_load_index_gives_the_files_class(tmp_path, cls):
    model = fitted(cls, counts=cls != "TFIDF")
    path = str(tmp_path / "model.idx")
    model.save_index(path)
    for kwargs in ({}, {"mmap": True}, {"mmap": True, "verify": True}):
        loaded = quorvex.load_index(path, **kwargs)
        assert type(loaded) is getattr(quorvex, cls)
        assert_same_model(loaded, model, cls)
    # The object is a fresh one of its own: a second load is another object.
    assert quorvex.load_index(path) is not quorvex.load_index(path)


def test_module_load_index_of_a_python_subclass_gives_its_quorvex_class(tmp_path):
    model = Derived(counts=True)
    model.set_model(TOY)
    model.save_index(str(tmp_path / "derived.idx"))
    loaded = quorvex.load_index(str(tmp_path / "derived.idx"))
    assert type(loaded) is quorvex.BM25
    assert_same_model(loaded, model, "BM25")


def test_module_load_index_signature():
    doc = quorvex.load_index.__doc__.splitlines()[0]
    assert doc == "load_index(path: str, mmap: bool = False, *, verify: bool = False) -> quorvex.Base"
    with pytest.raises(TypeError):
        quorvex.load_index("x.idx", False, False)   # verify is keyword-only


def test_module_load_index_refuses_what_the_method_refuses(tmp_path):
    from index_edit import IndexFile
    good = tmp_path / "good.idx"
    fitted("BM25").save_index(str(good))
    (tmp_path / "text.idx").write_text("not an index\n")
    unknown = IndexFile.parse(good.read_bytes())
    unknown.class_name = "BM26\x01"
    (tmp_path / "unknown.idx").write_bytes(unknown.to_bytes())
    relabelled = IndexFile.parse(good.read_bytes())
    relabelled.class_name = "BM11"
    (tmp_path / "relabelled.idx").write_bytes(relabelled.to_bytes())
    damaged = bytearray(good.read_bytes())
    damaged[20] ^= 0x10                        # in the class name: the header's checksum
    (tmp_path / "damaged.idx").write_bytes(bytes(damaged))
    (tmp_path / "folder.idx").mkdir()
    cases = [
        ("missing.idx", FileNotFoundError, "No such file"),
        ("folder.idx", IsADirectoryError, "Is a directory"),
        ("text.idx", ValueError, "Not a quorvex index file"),
        ("damaged.idx", ValueError, "checksum"),
        ("unknown.idx", ValueError, "holds a model of class 'BM26\\x01', which is none of this module's classes"),
        ("relabelled.idx", ValueError, "belongs to no table of a BM11 model"),
    ]
    for name, error, message in cases:
        for mmap in (False, True):
            with pytest.raises(error, match=re.escape(message)):
                quorvex.load_index(str(tmp_path / name), mmap)
    # A FIFO is refused before it could be waited on (in a child, which a
    # wait would keep until its timeout).
    os.mkfifo(tmp_path / "fifo")
    code = ("import sys, quorvex\n"
            "try:\n    quorvex.load_index(sys.argv[1])\n"
            "except OSError as e:\n    print(type(e).__name__, e.strerror)\n")
    child = subprocess.run([sys.executable, "-c", code, str(tmp_path / "fifo")], capture_output=True, text=True,
                           timeout=120)
    assert child.stdout.strip() == "OSError Not a regular file: an index file is read or mapped whole from a regular file"


MODULE_LOAD_DAMAGE = r"""
import random, sys
import quorvex
path = sys.argv[1]
good = open(path, "rb").read()
rng = random.Random(11)
cases = [good[:n] for n in range(0, len(good), 7)]
for at in range(len(good)):
    data = bytearray(good)
    data[at] ^= 1 << rng.randrange(8)
    cases.append(bytes(data))
refused = accepted = 0
for data in cases:
    with open(path + ".case", "wb") as f:
        f.write(data)
    for mapped in (False, True):
        try:
            model = quorvex.load_index(path + ".case", mapped)
        except ValueError:
            refused += 1
            continue
        accepted += 1
        assert type(model) is quorvex.BM25T, type(model)
        try:
            model.get_topk([["a", "c"], ["b"]], min(2, model.doc_n))
        except (ValueError, IndexError):
            pass
print(refused, accepted)
"""


def test_module_load_index_of_damaged_files_refuses_without_a_crash(tmp_path):
    """Truncations and flipped bits of a BM25T file (header and class name
    included), each loaded in both modes by quorvex.load_index in a child
    process: refused with ValueError, or a BM25T that answers."""
    path = str(tmp_path / "toy.idx")
    model = quorvex.BM25T(counts=True)
    model.set_model(TOY)
    model.save_index(path)
    proc = subprocess.run([sys.executable, "-c", MODULE_LOAD_DAMAGE, path], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    refused, _ = map(int, proc.stdout.split())
    assert refused > 0
