"""Model files and corpus files: round trips, loads across the classes, hand-written
and damaged files, the restricted pickle reader, and what a failed save or load leaves.

Members are compared bit for bit: same types, doubles by their bytes (so NaN equals
NaN of the same payload and the sign of zero counts); entry order in dicts is free.
"""

import errno
import gc
import itertools
import math
import os
import pickle
import pickletools
import struct
import warnings

import pytest

import quorvex

# ---------------------------------------------------------------------------
# Key tables: (key, kind) in read order, and the key order of the written file
# ---------------------------------------------------------------------------

FLOAT, INT, INT32 = "float", "int", "int32"
INTS, FLOATS, INT_ROWS = "list[int]", "list[float]", "list[list[int]]"
TERM_FLOATS, TERM_VECTORS = "dict[str, float]", "dict[str, list[float]]"
COUNTS, FIELD_COUNTS = "list[dict[str, int]]", "list[list[dict[str, int]]]"
FIELD_TERM_FLOATS = "list[dict[str, float]]"

# The printed Python type of a value of each kind, as a failed cast names it.
PRINTED_TYPE = {
    FLOAT: "<class 'float'>", INT: "<class 'int'>", INT32: "<class 'int'>",
    INTS: "<class 'list'>", FLOATS: "<class 'list'>", INT_ROWS: "<class 'list'>",
    COUNTS: "<class 'list'>", FIELD_COUNTS: "<class 'list'>", FIELD_TERM_FLOATS: "<class 'list'>",
    TERM_FLOATS: "<class 'dict'>", TERM_VECTORS: "<class 'dict'>",
}
EMPTY = {FLOAT: 0.0, INT: 0, INT32: 0}  # every list or dict kind: [] or {}

_CORPUS_TABLES = [("dl", INTS), ("avgdl", FLOAT), ("doc_n", INT), ("freq", COUNTS),
                  ("df", TERM_FLOATS), ("tf", TERM_VECTORS), ("idf", TERM_FLOATS)]
READ = {
    "TFIDF": [("dl", INTS), ("doc_n", INT), ("freq", COUNTS), ("df", TERM_FLOATS),
              ("tf", TERM_VECTORS), ("idf", TERM_FLOATS)],
    "BM25": [("k", FLOAT), ("b", FLOAT), *_CORPUS_TABLES],
    "BM11": [("k", FLOAT), *_CORPUS_TABLES],
    "BM15": [("k", FLOAT), *_CORPUS_TABLES],
    "BM25L": [("k", FLOAT), ("b", FLOAT), ("delta", FLOAT), *_CORPUS_TABLES],
    "BM25Plus": [("k", FLOAT), ("b", FLOAT), ("delta", FLOAT), *_CORPUS_TABLES],
    "BM25T": [("k", FLOAT), ("b", FLOAT), ("eps", FLOAT), ("max_iter", INT32),
              ("optk_set", TERM_FLOATS), *_CORPUS_TABLES],
    "BM25F": [("k", FLOAT), ("b", FLOATS), ("w", FLOATS), ("field_dl", INT_ROWS),
              ("field_avgdl", FLOATS), ("doc_n", INT), ("field_freq", FIELD_COUNTS),
              ("total_df", TERM_FLOATS), ("field_df", FIELD_TERM_FLOATS),
              ("tf", TERM_VECTORS), ("idf", TERM_FLOATS)],
}
WRITE = {cls: [key for key, _ in rows] for cls, rows in READ.items()}
WRITE["BM25F"] = ["k", "b", "w", "doc_n", "field_dl", "field_avgdl", "field_freq",
                  "field_df", "total_df", "tf", "idf"]
CLASSES = list(READ)
KINDS = {cls: dict(rows) for cls, rows in READ.items()}

BASE_MEMBERS = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"]
# field_df is the one member without a property: it is seen only through the file.
MEMBERS = {cls: list(dict.fromkeys(BASE_MEMBERS + [k for k in WRITE[cls] if k != "field_df"]))
           for cls in CLASSES}


def first_failure(writer, reader):
    """What loading a `writer` file into a `reader` raises, from the key tables:
    (KeyError, key) for the first key missing in read order, (RuntimeError, printed
    type) for the first kind that differs, or None when the load completes."""
    for key, kind in READ[reader]:
        if key not in KINDS[writer]:
            return KeyError, key
        if KINDS[writer][key] != kind:
            return RuntimeError, PRINTED_TYPE[KINDS[writer][key]]
    return None


# ---------------------------------------------------------------------------
# Models, file images and comparisons
# ---------------------------------------------------------------------------

# Document 1 has length 0; two terms are not ASCII.
CORPUS = [["a", "b", "a"], [], ["café", "b"], ["日本"]]
OTHER = [["q"], ["q", "r"], ["s"]]

# Degenerate parameters: NaN (0/0) and signed zeros among the weights.
FITS = {
    "TFIDF": lambda m, c: m.set_model(c),
    "BM25": lambda m, c: m.set_model(c, k=0.0, b=1.0),
    "BM11": lambda m, c: m.set_model(c, k=0.0),
    "BM15": lambda m, c: m.set_model(c, k=0.0),
    "BM25L": lambda m, c: m.set_model(c, k=0.0, b=1.0, delta=-0.0),
    "BM25Plus": lambda m, c: m.set_model(c, k=0.0, b=1.0, delta=-0.0),
    "BM25T": lambda m, c: m.set_model(c, k=2.0, b=1.0, eps=0.01, max_iter=3),
    "BM25F": lambda m, c: m.set_model([c, c[::-1]], k=0.0, b=[1.0, 0.0], w=[-0.0, 2.0]),
}
DEFAULT_FITS = {cls: lambda m, c: m.set_model(c) for cls in CLASSES}
DEFAULT_FITS["BM25F"] = lambda m, c: m.set_model([c, c])

PAYLOAD_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000ABC))[0]
NEGATIVE_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000001))[0]
ODD_FLOATS = [-0.0, math.inf, PAYLOAD_NAN, -math.inf, NEGATIVE_NAN]


def fitted(cls, corpus=CORPUS, fits=FITS):
    model = getattr(quorvex, cls)()
    fits[cls](model, corpus)
    return model


def with_odd_values(model, cls):
    """Write values that survive a file only if it keeps doubles bit for bit and
    counts at full width: signed zeros, infinities, NaN payloads, the largest counts."""
    odd = itertools.cycle(ODD_FLOATS)
    for key, kind in READ[cls]:
        if kind == FLOAT:
            setattr(model, key, next(odd))
        elif kind == FLOATS:
            setattr(model, key, [next(odd), next(odd)])
    model.idf = {**model.idf, "neg zero": -0.0, "nan": PAYLOAD_NAN, "-inf": -math.inf}
    model.tf = {**model.tf, "odd": [NEGATIVE_NAN, -0.0, math.inf]}
    model.dl = model.dl + [2**64 - 1]
    model.freq = model.freq + [{"many": 2**64 - 1}]
    model.doc_n = 2**64 - 1
    if cls == "BM25T":
        model.max_iter = 2**32 - 1
    return model


def read_image(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def write_pickle(path, obj, protocol=None):
    with open(path, "wb") as f:
        pickle.dump(obj, f, protocol=protocol)
    return str(path)


def assert_same(actual, expected, path="value"):
    """Bit-for-bit equality of nested plain values (see the module docstring)."""
    assert type(actual) is type(expected), f"{path}: {actual!r} is not a {type(expected).__name__}"
    if isinstance(expected, float):
        assert struct.pack("<d", actual) == struct.pack("<d", expected), (
            f"{path}: {actual!r} != {expected!r}")
    elif isinstance(expected, dict):
        assert set(actual) == set(expected), f"{path}: keys {sorted(actual)} != {sorted(expected)}"
        for key in expected:
            assert_same(actual[key], expected[key], f"{path}[{key!r}]")
    elif isinstance(expected, (list, tuple)):
        assert len(actual) == len(expected), f"{path}: {actual!r} != {expected!r}"
        for i, (a, e) in enumerate(zip(actual, expected)):
            assert_same(a, e, f"{path}[{i}]")
    else:
        assert actual == expected, f"{path}: {actual!r} != {expected!r}"


_saves = itertools.count()


def state(model, cls, where):
    """Every member readable through a property, and the model's own file image,
    which also holds the members that have no property."""
    members = {name: getattr(model, name) for name in MEMBERS[cls]}
    path = where / f"state-{next(_saves)}.pkl"
    model.save_model(str(path))
    return members, read_image(path)


def fails(call, exception):
    """Run a call that must raise `exception`, and check that it left no file open."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(exception) as info:
            call()
        error = info.value
        error.__traceback__ = None  # the traceback must not keep a file alive
        del info
        gc.collect()
    leaks = [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]
    assert not leaks, leaks
    return error


def assert_cast_error(error, printed_type):
    assert type(error) is RuntimeError
    assert str(error).startswith(f"Unable to cast Python instance of type {printed_type}"), str(error)


@pytest.fixture
def snapdir(tmp_path):
    path = tmp_path / "snapshots"
    path.mkdir()
    return path


@pytest.fixture
def workdir(tmp_path):
    path = tmp_path / "work"
    path.mkdir()
    return path


# ---------------------------------------------------------------------------
# Round trips
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("cls", CLASSES)
def test_round_trip_is_bit_for_bit(cls, tmp_path):
    writer = with_odd_values(fitted(cls), cls)
    path = str(tmp_path / "model.pkl")
    writer.save_model(path)

    image = read_image(path)
    assert list(image) == WRITE[cls]
    for key in WRITE[cls]:
        if key != "field_df":
            assert_same(image[key], getattr(writer, key), f"file[{key!r}]")

    reader = getattr(quorvex, cls)()
    reader.load_model(path)
    for key in MEMBERS[cls]:
        if key in KINDS[cls]:
            assert_same(getattr(reader, key), getattr(writer, key), key)
        else:  # not in the file (TFIDF's avgdl, BM25F's corpus tables): as on a fresh object
            assert_same(getattr(reader, key), getattr(getattr(quorvex, cls)(), key), key)
    again = str(tmp_path / "again.pkl")
    reader.save_model(again)
    assert_same(read_image(again), image, "resaved")


@pytest.mark.parametrize("cls", CLASSES)
def test_empty_model_round_trip_replaces_whole_tables(cls, tmp_path, snapdir):
    path = str(tmp_path / "empty.pkl")
    getattr(quorvex, cls)().save_model(path)
    image = read_image(path)
    assert list(image) == WRITE[cls]
    assert_same(image, {key: EMPTY.get(kind, {} if kind.startswith("dict") else [])
                        for key, kind in READ[cls]})

    reader = fitted(cls, OTHER)
    before, _ = state(reader, cls, snapdir)
    reader.load_model(path)
    members, resaved = state(reader, cls, snapdir)
    assert_same(resaved, image)  # nothing merged into the tables that were there
    for key in MEMBERS[cls]:
        if key not in KINDS[cls]:
            assert_same(members[key], before[key], key)


def test_non_ascii_paths(tmp_path):
    name = tmp_path / "modèle 日本.pkl"
    writer = fitted("BM25")
    writer.save_model(os.fsencode(name))  # a bytes path holding UTF-8
    assert os.path.exists(name)
    reader = quorvex.BM25()
    reader.load_model(str(name))
    assert_same(reader.tf, writer.tf)


# ---------------------------------------------------------------------------
# Loads across the classes
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("writer_cls, reader_cls", list(itertools.product(CLASSES, CLASSES)))
def test_load_across_classes(writer_cls, reader_cls, tmp_path, snapdir):
    writer = fitted(writer_cls)
    path = str(tmp_path / "model.pkl")
    writer.save_model(path)
    image = read_image(path)
    reader = fitted(reader_cls, OTHER, DEFAULT_FITS)
    before, before_image = state(reader, reader_cls, snapdir)

    expected = first_failure(writer_cls, reader_cls)
    if expected is None:
        reader.load_model(path)
        members, after_image = state(reader, reader_cls, snapdir)
        for key in WRITE[reader_cls]:
            assert_same(after_image[key], image[key], key)
            if key in members:
                assert_same(members[key], getattr(writer, key), key)
        for key in set(MEMBERS[reader_cls]) - set(KINDS[reader_cls]):
            assert_same(members[key], before[key], key)
        return

    exception, detail = expected
    error = fails(lambda: reader.load_model(path), exception)
    if exception is KeyError:
        assert error.args == (detail,)
    else:
        assert_cast_error(error, detail)
    after, after_image = state(reader, reader_cls, snapdir)
    assert_same(after, before)
    assert_same(after_image, before_image)


# ---------------------------------------------------------------------------
# Hand-written model files
# ---------------------------------------------------------------------------

DROP = object()

# (class, changes to the class's own file, expected failure): KeyError names the key,
# RuntimeError the printed type of the whole refused value.
REFUSED_FILES = [
    ("BM25", {"idf": DROP}, (KeyError, "idf")),
    ("BM25", {"doc_n": 2.0}, (RuntimeError, "<class 'float'>")),
    ("BM25", {"doc_n": -1}, (RuntimeError, "<class 'int'>")),
    ("BM25", {"doc_n": 2**64}, (RuntimeError, "<class 'int'>")),
    ("BM25", {"k": "1.5"}, (RuntimeError, "<class 'str'>")),
    ("BM25", {"dl": [3, 0, -1, 1]}, (RuntimeError, "<class 'list'>")),
    ("BM25", {"dl": [3, 0, 2.0, 1]}, (RuntimeError, "<class 'list'>")),
    ("BM25", {"dl": b"\x03\x00\x02\x01"}, (RuntimeError, "<class 'bytes'>")),
    ("BM25", {"freq": [{"a": 2.0}]}, (RuntimeError, "<class 'list'>")),
    ("BM25", {"df": [("a", 1.0)]}, (RuntimeError, "<class 'list'>")),
    ("BM25", {"tf": {"a": [1.0, "x"]}}, (RuntimeError, "<class 'dict'>")),
    ("BM25", {"tf": {"a": "xy"}}, (RuntimeError, "<class 'dict'>")),
    ("BM25", {"idf": {1: 1.0}}, (RuntimeError, "<class 'dict'>")),
    # The first failure in read order wins, whether missing key or refused kind.
    ("BM25", {"tf": DROP, "doc_n": "3"}, (RuntimeError, "<class 'str'>")),
    ("BM25", {"k": DROP, "idf": 1.0}, (KeyError, "k")),
    ("BM25T", {"max_iter": 2**32}, (RuntimeError, "<class 'int'>")),
    ("BM25T", {"optk_set": DROP}, (KeyError, "optk_set")),
    ("TFIDF", {"avgdl": "ignored", "idf": DROP}, (KeyError, "idf")),
    # BM25F reads field_dl before doc_n and total_df before field_df.
    ("BM25F", {"doc_n": DROP, "field_dl": [[1.5]]}, (RuntimeError, "<class 'list'>")),
    ("BM25F", {"field_df": DROP, "total_df": DROP}, (KeyError, "total_df")),
    ("BM25F", {"field_df": [{"a": "x"}]}, (RuntimeError, "<class 'list'>")),
    ("BM25F", {"b": 0.75}, (RuntimeError, "<class 'float'>")),
]


def edited(image, changes):
    image = dict(image)
    for key, value in changes.items():
        if value is DROP:
            del image[key]
        else:
            image[key] = value
    return image


@pytest.mark.parametrize("cls, changes, expected", REFUSED_FILES)
def test_refused_file_changes_nothing(cls, changes, expected, tmp_path, snapdir):
    original = str(tmp_path / "original.pkl")
    fitted(cls).save_model(original)
    path = write_pickle(tmp_path / "edited.pkl", edited(read_image(original), changes))
    reader = fitted(cls, OTHER, DEFAULT_FITS)
    before = state(reader, cls, snapdir)

    exception, detail = expected
    error = fails(lambda: reader.load_model(path), exception)
    if exception is KeyError:
        assert error.args == (detail,)
    else:
        assert_cast_error(error, detail)
    assert_same(state(reader, cls, snapdir), before)


# (class, changes to the class's own file, members expected after the load)
ACCEPTED_FILES = [
    ("BM25", {"k": 2, "avgdl": 2}, {"k": 2.0, "avgdl": 2.0}),
    ("BM25", {"dl": (5, 6), "tf": {"z": (1, -0.0)}}, {"dl": [5, 6], "tf": {"z": [1.0, -0.0]}}),
    ("BM25", {"extra": ["anything", {"x": None}], "avgdl ": 9.0}, {}),
    ("BM25T", {"max_iter": 2**32 - 1}, {"max_iter": 2**32 - 1}),
    ("BM25F", {"b": (0.5,), "field_dl": ((1, 2),)}, {"b": [0.5], "field_dl": [[1, 2]]}),
    ("TFIDF", {"avgdl": 5.0, "k": 1.0}, {}),
]


@pytest.mark.parametrize("cls, changes, expected", ACCEPTED_FILES)
def test_accepted_file_converts_values(cls, changes, expected, tmp_path):
    original = str(tmp_path / "original.pkl")
    writer = fitted(cls)
    writer.save_model(original)
    path = write_pickle(tmp_path / "edited.pkl", edited(read_image(original), changes))
    reader = fitted(cls, OTHER, DEFAULT_FITS)
    avgdl = reader.avgdl
    reader.load_model(path)
    for key in MEMBERS[cls]:
        if key in expected:
            assert_same(getattr(reader, key), expected[key], key)
        elif key in KINDS[cls]:
            assert_same(getattr(reader, key), getattr(writer, key), key)
    if cls == "TFIDF":
        assert_same(reader.avgdl, avgdl)


@pytest.mark.parametrize(
    "encode",
    [
        lambda image, path: write_pickle(path, list(image.items())),
        lambda image, path: write_pickle(path, tuple(image.items())),
        lambda image, path: write_pickle(path, image, protocol=0),
        lambda image, path: write_pickle(path, image, protocol=2),
    ],
    ids=["list of pairs", "tuple of pairs", "protocol 0", "protocol 2"],
)
@pytest.mark.parametrize("cls", ["BM25", "BM25F"])
def test_other_encodings_load_as_the_dict(cls, encode, tmp_path):
    writer = fitted(cls, fits=DEFAULT_FITS)  # finite values: protocol 0 writes floats as text
    original = str(tmp_path / "original.pkl")
    writer.save_model(original)
    path = encode(read_image(original), tmp_path / "encoded.pkl")
    reader = getattr(quorvex, cls)()
    reader.load_model(path)
    again = str(tmp_path / "again.pkl")
    reader.save_model(again)
    assert_same(read_image(again), read_image(original))


# ---------------------------------------------------------------------------
# Damaged files and bad paths
# ---------------------------------------------------------------------------

VALID = pickle.dumps({"corpus": ["a"], "k": 1.0})


def reframed(straddle):
    """VALID's opcodes (protocol 5) in frames the unpickler of a file reads
    otherwise than a scan of the bytes: a frame begun inside another, or a
    frame that ends inside an opcode."""
    body = pickle.dumps({"corpus": ["a", "bc"], "k": 1.0}, protocol=5)
    ops = [(pos, op.arg is not None) for op, _, pos in pickletools.genops(body)]
    start = ops[2][0]  # past PROTO and the first FRAME
    middle = next(pos for pos, has_arg in ops if pos > (start + len(body)) // 2 and has_arg) - start
    rest = body[start:]

    def frame(n):
        return b"\x95" + n.to_bytes(8, "little")

    if straddle:
        return body[:2] + frame(middle + 1) + rest
    return body[:2] + frame(len(rest) + 9) + rest[:middle] + frame(len(rest) - middle) + rest[middle:]


DAMAGED = [
    (b"", EOFError),
    (b"not a pickle", pickle.UnpicklingError),
    (VALID[:-4], pickle.UnpicklingError),
    (pickle.dumps(5), TypeError),
    (pickle.dumps([("k",)]), ValueError),
    (pickle.dumps("ab"), ValueError),
    (reframed(False), pickle.UnpicklingError),
    (reframed(True), pickle.UnpicklingError),
]


def load_model_of(model):
    return model.load_model


def load_corpus_of(model):
    return model.load_corpus


@pytest.mark.parametrize("load", [load_model_of, load_corpus_of], ids=["load_model", "load_corpus"])
@pytest.mark.parametrize("data, exception", DAMAGED, ids=[
    "empty", "garbage", "truncated", "int", "short pair", "str", "frame in a frame", "frame ending in an opcode"])
def test_damaged_file_is_refused(data, exception, load, tmp_path, snapdir):
    path = tmp_path / "damaged.pkl"
    path.write_bytes(data)
    model = fitted("BM25T")
    before = state(model, "BM25T", snapdir)
    fails(lambda: load(model)(str(path)), exception)
    assert_same(state(model, "BM25T", snapdir), before)
    assert path.read_bytes() == data


OPERATIONS = {
    "save_model": lambda m, p: m.save_model(p),
    "load_model": lambda m, p: m.load_model(p),
    "save_corpus": lambda m, p: m.save_corpus(p, ["text"]),
    "load_corpus": lambda m, p: m.load_corpus(p),
}
BAD_PATHS = {
    "missing file": (lambda d: str(d / "none.pkl"), FileNotFoundError, ["load_model", "load_corpus"]),
    "missing directory": (lambda d: str(d / "none" / "m.pkl"), FileNotFoundError, list(OPERATIONS)),
    "directory": (lambda d: str(d), IsADirectoryError, list(OPERATIONS)),
    "bytes not UTF-8": (lambda d: os.fsencode(d) + b"/\xff.pkl", UnicodeDecodeError, list(OPERATIONS)),
}


@pytest.mark.parametrize("where, operation", [
    (where, op) for where, (_, _, ops) in BAD_PATHS.items() for op in ops])
def test_bad_path_creates_and_changes_nothing(where, operation, workdir, snapdir):
    make_path, exception, _ = BAD_PATHS[where]
    model = fitted("BM25F")
    before = state(model, "BM25F", snapdir)
    fails(lambda: OPERATIONS[operation](model, make_path(workdir)), exception)
    assert os.listdir(workdir) == []
    assert_same(state(model, "BM25F", snapdir), before)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("operation", ["save_model", "save_corpus"])
def test_write_failure_is_reported(operation):
    error = fails(lambda: OPERATIONS[operation](fitted("BM25"), "/dev/full"), OSError)
    assert error.errno == errno.ENOSPC


# Terms that are not UTF-8, written through the properties as bytes.
BAD_TERMS = [
    ("BM25", "df", {"a": 1.0, b"\xff": 1.0}),
    ("TFIDF", "tf", {b"\xfe": [1.0]}),
    ("BM11", "freq", [{"a": 1}, {b"\xff": 1}]),
    ("BM25L", "idf", {"ok": 1.0, b"caf\xc3": 2.0}),
    ("BM25T", "optk_set", {b"\xff": 1.0}),
    ("BM25F", "total_df", {b"\x80": 1.0}),
    ("BM25F", "field_freq", [[{"a": 1}], [{b"\xff": 1}]]),
]


@pytest.mark.parametrize("earlier", [True, False], ids=["over a file", "no file"])
@pytest.mark.parametrize("cls, prop, value", BAD_TERMS)
def test_failed_save_keeps_earlier_file(cls, prop, value, earlier, tmp_path):
    model = fitted(cls)
    path = tmp_path / "model.pkl"
    if earlier:
        model.save_model(str(path))
        contents = path.read_bytes()
    setattr(model, prop, value)
    fails(lambda: model.save_model(str(path)), UnicodeDecodeError)
    if earlier:
        assert path.read_bytes() == contents
    else:
        assert not path.exists()


# ---------------------------------------------------------------------------
# The restricted reader
# ---------------------------------------------------------------------------

class Call:
    """Pickles as a call of `func` with `args`."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


class Note:
    """A plain user class that records every unpickling of its instances."""

    restored = []

    def __init__(self):
        self.text = "note"

    def __setstate__(self, state):
        Note.restored.append(state)


PAYLOADS = {
    "open": lambda d: Call(open, str(d / "made"), "w"),
    "mkdir": lambda d: Call(os.mkdir, str(d / "made")),
    "user class": lambda d: Note(),
    "class object": lambda d: dict,
}


@pytest.mark.parametrize("protocol", [0, pickle.DEFAULT_PROTOCOL])
@pytest.mark.parametrize("payload", list(PAYLOADS))
@pytest.mark.parametrize("load", [load_model_of, load_corpus_of], ids=["load_model", "load_corpus"])
def test_reader_refuses_globals_without_running_them(payload, protocol, load, tmp_path, workdir, snapdir):
    original = str(tmp_path / "original.pkl")
    fitted("BM25").save_model(original)
    # Otherwise a valid model and corpus file: the payload sits under an extra key.
    image = {**read_image(original), "corpus": ["text"], "note": PAYLOADS[payload](workdir)}
    path = write_pickle(tmp_path / "evil.pkl", image, protocol=protocol)
    Note.restored.clear()
    model = fitted("BM25", OTHER, DEFAULT_FITS)
    before = state(model, "BM25", snapdir)

    fails(lambda: load(model)(path), pickle.UnpicklingError)
    assert os.listdir(workdir) == []
    assert Note.restored == []
    assert_same(state(model, "BM25", snapdir), before)


# ---------------------------------------------------------------------------
# Corpus files
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "corpus, expected",
    [
        (["a", "b"], ["a", "b"]),
        ([], []),
        (["café au lait", "日本語", "🎉", "", "two\nlines"], ["café au lait", "日本語", "🎉", "", "two\nlines"]),
        ([b"caf\xc3\xa9", "x"], ["café", "x"]),
        (("t", "u"), ["t", "u"]),
    ],
    ids=["ascii", "empty", "non-ascii", "utf-8 bytes", "tuple"],
)
def test_corpus_round_trip(corpus, expected, tmp_path, snapdir):
    model = fitted("BM25")
    before = state(model, "BM25", snapdir)
    path = str(tmp_path / "corpus.pkl")
    model.save_corpus(path, corpus)
    assert_same(read_image(path), {"corpus": expected})
    assert_same(quorvex.BM25F().load_corpus(path), expected)  # any class reads it
    assert_same(state(model, "BM25", snapdir), before)  # the model is not involved


@pytest.mark.parametrize(
    "stored, expected",
    [
        ({"corpus": ("x", "y"), "extra": [1, 2]}, ["x", "y"]),
        ([("corpus", ["x"]), ("other", None)], ["x"]),
        ({"corpus": [1, 2.5, None, b"raw", ["nested"]]}, [1, 2.5, None, b"raw", ["nested"]]),
    ],
    ids=["dict with tuple", "list of pairs", "elements as stored"],
)
def test_hand_written_corpus_file(stored, expected, tmp_path):
    path = write_pickle(tmp_path / "corpus.pkl", stored)
    assert_same(quorvex.Base().load_corpus(path), expected)


@pytest.mark.parametrize(
    "stored, exception",
    [({"corpus": 5}, TypeError), ({"Corpus": ["x"]}, KeyError)],
    ids=["not iterable", "no key"],
)
def test_refused_corpus_file(stored, exception, tmp_path):
    path = write_pickle(tmp_path / "corpus.pkl", stored)
    fails(lambda: quorvex.Base().load_corpus(path), exception)


@pytest.mark.parametrize("cls", ["TFIDF", "BM25F"])
def test_load_corpus_of_a_model_file(cls, tmp_path):
    path = str(tmp_path / "model.pkl")
    fitted(cls).save_model(path)
    error = fails(lambda: quorvex.Base().load_corpus(path), KeyError)
    assert error.args == ("corpus",)


@pytest.mark.parametrize("earlier", [True, False], ids=["over a file", "no file"])
def test_failed_save_corpus_keeps_earlier_file(earlier, tmp_path):
    path = tmp_path / "corpus.pkl"
    model = quorvex.Base()
    if earlier:
        model.save_corpus(str(path), ["first", "second"])
        contents = path.read_bytes()
    fails(lambda: model.save_corpus(str(path), ["fine", b"\xff"]), UnicodeDecodeError)
    if earlier:
        assert path.read_bytes() == contents
    else:
        assert not path.exists()
