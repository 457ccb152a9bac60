"""The life of an object outside the usual calls: pickling under every
protocol and through __reduce__, objects that pickle or a caller makes without
their state, __setstate__ and __init__ on an object already built, a method of
a base class called on an object of a derived one, and allocation failures
reported as such.

Each of these once ended the interpreter (std::terminate) or read
uninitialised memory, so the cases run in a child process, which a crash ends
instead of the test run.
"""

import json
import pickle
import pickletools
import struct

import pytest

import quorvex
from conftest import TOY, TWO_FIELDS
from index_sections import with_section
from test_hostile import child_report
from test_index import CLASSES, assert_same_model

# Imported by the children below: a model of each class, its state as plain
# values, and what a fresh object answers.
CHILD_HELPERS = """
import copy, copyreg, struct
from test_objects import state_of, fit, fitted_model, fresh_answers
"""

QUERY = [["a", "c"], ["b"]]


def fit(model, cls):
    if cls == "BM25F":
        model.set_model(TWO_FIELDS)
    elif cls == "Base":
        model.init(TOY)
        model.set_idf()
    else:
        model.set_model(TOY)
    return model


def fitted_model(cls, counts=True):
    """A small fitted model: counts on, so that the count mode must travel too."""
    return fit(getattr(quorvex, cls)(counts=counts), cls)


def state_of(model):
    """The properties every class has, and the answers to a query, as plain
    comparable values (floats by their bits)."""
    def plain(value):
        if isinstance(value, float):
            return struct.pack("<d", value).hex()
        if isinstance(value, dict):
            return sorted((k, plain(v)) for k, v in value.items())
        if isinstance(value, (list, tuple)):
            return [plain(v) for v in value]
        return value
    values = [getattr(model, name) for name in ("doc_n", "avgdl", "dl", "df", "idf", "tf", "freq", "counts")]
    answers = model.get_topk(QUERY, model.doc_n) if model.doc_n else "no documents"
    return plain([values, answers])


def fresh_answers(model):
    """What a fresh object of the class does: its state, and the refusal of a
    query for more documents than it holds."""
    try:
        model.get_topk([["a"]], 1)
    except IndexError as error:
        refusal = str(error)
    else:
        refusal = "answered"
    return [state_of(model), refusal]


# ---------------------------------------------------------------------------
# Pickling under every protocol, and __reduce__
# ---------------------------------------------------------------------------

PROTOCOLS_IN_CHILD = """
cls = sys.argv[1]
model = fitted_model(cls)
want = state_of(model)
report = {}
for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
    data = pickle.dumps(model, protocol=protocol)
    again = pickle.loads(data)
    report[f"protocol {protocol}"] = [type(again).__name__, state_of(again) == want,
                                      model.__getstate__() in data if protocol >= 3 else None]
for name, reduced in [("__reduce__", model.__reduce__())] + [
        (f"__reduce_ex__({p})", model.__reduce_ex__(p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]:
    function, arguments, state = reduced[:3]
    rebuilt = function(*arguments)
    rebuilt.__setstate__(state)
    report[name] = [function is copyreg.__newobj__, arguments == (type(model),), state == model.__getstate__(),
                    state_of(rebuilt) == want]
for name, copier in [("copy", copy.copy), ("deepcopy", copy.deepcopy)]:
    report[name] = [state_of(copier(model)) == want, None, None]
print(json.dumps(report))
"""


@pytest.mark.parametrize("cls", CLASSES)
def test_pickles_under_every_protocol_and_through_reduce(cls, tmp_path):
    report = child_report(CHILD_HELPERS + PROTOCOLS_IN_CHILD, cls)
    assert set(report) >= {f"protocol {p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)} | {"__reduce__"}
    for name, outcome in report.items():
        if name.startswith("protocol"):
            type_name, same_state, holds_index_bytes = outcome
            assert (type_name, same_state) == (cls, True), name
            assert holds_index_bytes in (None, True), name
        elif name.startswith("__reduce"):
            assert outcome == [True, True, True, True], name
        else:
            assert outcome[0], name


def test_pickled_state_is_the_index_file(tmp_path):
    """The state pickle carries is the index file's bytes, and from protocol 3
    on the stream is the one the interpreter's own reduction gave before:
    the class, NEWOBJ, the state, BUILD; so earlier pickles still load."""
    model = fitted_model("BM25")
    path = tmp_path / "model.idx"
    model.save_index(str(path))
    assert model.__getstate__() == path.read_bytes()
    memo = {"PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE", "FRAME"}
    for protocol in range(3, pickle.HIGHEST_PROTOCOL + 1):
        ops = [(op.name, arg) for op, arg, _ in pickletools.genops(pickle.dumps(model, protocol=protocol))
               if op.name not in memo]
        names = [name for name, _ in ops]
        cls_ops = ["GLOBAL"] if protocol == 3 else ["SHORT_BINUNICODE", "SHORT_BINUNICODE", "STACK_GLOBAL"]
        assert names[1:] == [*cls_ops, "EMPTY_TUPLE", "NEWOBJ", names[-3], "BUILD", "STOP"], names
        assert ops[-3][1] == path.read_bytes()


class Tagged(quorvex.BM25):
    """A subclass whose constructor needs an argument: unpickling must not call it."""

    def __init__(self, tag):
        super().__init__(counts=True)
        self.tag = tag


SUBCLASS_IN_CHILD = """
from test_objects import Tagged
model = Tagged("x")
fit(model, "BM25")
copies = [pickle.loads(pickle.dumps(model, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
copies += [copy.copy(model), copy.deepcopy(model)]
print(json.dumps([[type(c).__name__, state_of(c) == state_of(model)] for c in copies]))
"""


def test_subclass_pickles_without_calling_its_constructor():
    report = child_report(CHILD_HELPERS + SUBCLASS_IN_CHILD)
    assert report == [["Tagged", True]] * (pickle.HIGHEST_PROTOCOL + 3)


# ---------------------------------------------------------------------------
# Objects made without their state
# ---------------------------------------------------------------------------

def hand_made(cls):
    """Pickles that make a `cls` object and never give it a state, by each
    route the unpickler has to a class."""
    name = cls.encode()
    short = bytes([len(name)])
    return {
        "NEWOBJ, no BUILD (protocol 2)": b"\x80\x02cquorvex\n" + name + b"\n)\x81.",
        "NEWOBJ_EX, no BUILD (protocol 4)": (b"\x80\x04\x8c\x07quorvex\x8c" + short + name
                                             + b"\x93)}\x92."),
        "copyreg.__newobj__, REDUCE (protocol 0)": (b"ccopyreg\n__newobj__\n(cquorvex\n" + name
                                                    + b"\ntR."),
        "the class called, REDUCE (protocol 0)": b"cquorvex\n" + name + b"\n(tR.",
    }


WITHOUT_STATE_IN_CHILD = """
cls = sys.argv[1]
made = {name: pickle.loads(bytes.fromhex(data)) for name, data in json.loads(sys.argv[2]).items()}
made["cls.__new__(cls)"] = getattr(quorvex, cls).__new__(getattr(quorvex, cls))
want = fresh_answers(getattr(quorvex, cls)())
fitted = fitted_model(cls)
report = {}
for name, model in made.items():
    outcome = [type(model).__name__, fresh_answers(model) == want]
    # Usable as a fresh object is: fitted, it answers as a model fitted alike.
    model.counts = True
    fit(model, cls)
    outcome.append(state_of(model) == state_of(fitted))
    outcome.append(state_of(pickle.loads(pickle.dumps(model, protocol=0))) == state_of(fitted))
    report[name] = outcome
print(json.dumps(report))
"""


@pytest.mark.parametrize("cls", CLASSES)
def test_object_made_without_state_is_a_fresh_object(cls):
    pickles = {name: data.hex() for name, data in hand_made(cls).items()}
    assert len(pickles["NEWOBJ, no BUILD (protocol 2)"]) // 2 <= 30
    report = child_report(CHILD_HELPERS + WITHOUT_STATE_IN_CHILD, cls, json.dumps(pickles))
    assert report == {name: [cls, True, True, True] for name in [*pickles, "cls.__new__(cls)"]}


# ---------------------------------------------------------------------------
# __setstate__ and __init__ on an object already built
# ---------------------------------------------------------------------------

def test_setstate_on_a_built_object_replaces_its_whole_state():
    """As load_index does: the state given, all of it, whatever the object held."""
    source = fitted_model("BM25T")
    target = quorvex.BM25T()
    target.set_model([["x", "y", "z"]] * 4, k=0.5)
    target.__setstate__(source.__getstate__())
    assert_same_model(target, source, "BM25T")
    assert target.optk_set == source.optk_set and target.counts


def _another_class_state():
    return fitted_model("BM11").__getstate__()


def _damaged_state():
    data = fitted_model("BM25").__getstate__()
    return data[:-64] + bytes(64)


# (case, the state offered, the exception)
REFUSED_STATES = [
    ("not an index", lambda: b"QVX", ValueError),
    ("another class", _another_class_state, ValueError),
    ("damaged", _damaged_state, ValueError),
    ("a str", lambda: "QVXINDEX", TypeError),
    ("None", lambda: None, TypeError),
]

SETSTATE_IN_CHILD = """
offered = pickle.loads(bytes.fromhex(sys.argv[1]))
model = fitted_model("BM25")
before = state_of(model)
try:
    model.__setstate__(offered)
except Exception as error:
    outcome = type(error).__name__
else:
    outcome = "accepted"
print(json.dumps([outcome, state_of(model) == before]))
"""


@pytest.mark.parametrize("case, offered, exception", REFUSED_STATES, ids=[c[0] for c in REFUSED_STATES])
def test_refused_setstate_leaves_the_object_as_it_was(case, offered, exception):
    outcome, unchanged = child_report(CHILD_HELPERS + SETSTATE_IN_CHILD, pickle.dumps(offered()).hex())
    assert (outcome, unchanged) == (exception.__name__, True)


# (call, the exception, words of its message); `bm25` is a fitted BM25, `bm25f`
# a fitted BM25F, `base_state` and `base_file` a Base's state and index file.
MISUSE = [
    ("quorvex.Base.__init__(bm25)", "TypeError", "Base.__init__() takes a Base object, not a BM25"),
    ("quorvex.Base.__init__(bm25, counts=True)", "TypeError", "Base.__init__() takes a Base object, not a BM25"),
    ("quorvex.BM25.__init__(bm25f)", "TypeError", "incompatible function arguments"),
    ("quorvex.Base.__init__(3)", "TypeError", "incompatible function arguments"),
    ("quorvex.Base.__init__()", "TypeError", "incompatible function arguments"),
    ("quorvex.BM25.__init__(bm25, True)", "TypeError", "incompatible function arguments"),
    ("quorvex.Base.__setstate__(bm25f, base_state)", "TypeError",
     "Base.__setstate__() takes a Base object, not a BM25F"),
    ("quorvex.Base.load_index(bm25f, base_file)", "TypeError", "Base.load_index() takes a Base object, not a BM25F"),
    ("quorvex.BM25.__setstate__(3, base_state)", "TypeError", "incompatible function arguments"),
    ("object.__new__(quorvex.BM25)", "TypeError", "is not safe"),
    ("(lambda X: X.__new__(X))(type('X', (quorvex.BM25, quorvex.BM11), {}))", "TypeError",
     "X derives from more than one quorvex class"),
    ("type('X', (quorvex.BM25, quorvex.BM11), {})()", "TypeError", "X derives from more than one quorvex class"),
]

MISUSE_IN_CHILD = """
bm25, bm25f = fitted_model("BM25"), fitted_model("BM25F")
base = fitted_model("Base")
base_state = base.__getstate__()
base_file = sys.argv[2]
base.save_index(base_file)
before = [state_of(bm25), state_of(bm25f)]
try:
    eval(sys.argv[1])
except Exception as error:
    outcome = [type(error).__name__, str(error)]
else:
    outcome = ["no exception", ""]
print(json.dumps(outcome + [[state_of(bm25), state_of(bm25f)] == before]))
"""


@pytest.mark.parametrize("call, exception, words", MISUSE, ids=[m[0] for m in MISUSE])
def test_misused_special_methods_raise_and_change_nothing(call, exception, words, tmp_path):
    name, message, unchanged = child_report(CHILD_HELPERS + MISUSE_IN_CHILD, call, tmp_path / "base.idx")
    assert name == exception and words in message, message
    assert unchanged


def test_init_again_makes_a_fresh_object():
    """As the constructor would, and as list.__init__ empties a list; a
    Python subclass's __init__ reaches it through super()."""
    model = fitted_model("BM25")
    model.__init__(counts=False)
    assert fresh_answers(model) == fresh_answers(quorvex.BM25())
    model.__init__(counts=True)
    assert model.counts and model.doc_n == 0
    assert Tagged("t").counts


# ---------------------------------------------------------------------------
# Allocation failures are MemoryError (or ValueError), never RuntimeError
# ---------------------------------------------------------------------------

HUGE_IN_CHILD = """
path, mapped = sys.argv[1], sys.argv[2] == "mapped"
model = quorvex.BM25()
cap_address_space(256 * 2**20)
outcome = []
try:
    model.load_index(path, mmap=mapped)
except Exception as error:
    outcome.append(["load", type(error).__name__])
else:
    for name in ("freq", "tf", "dl", "df"):
        try:
            getattr(model, name)
        except Exception as error:
            outcome.append([name, type(error).__name__])
    try:
        pickle.dumps(model)
        model.save_index(path + ".again")
    except Exception as error:
        outcome.append(["save", type(error).__name__])
print(json.dumps(outcome))
"""


@pytest.mark.address_space_limit
@pytest.mark.parametrize("mapped", ["read", "mapped"])
def test_a_document_count_of_2_to_the_40_is_not_a_runtime_error(mapped, tmp_path):
    """freq.documents of 2**40 in a file whose checksums are right: refused at
    load (ValueError), or a property read that cannot allocate raises
    MemoryError; pybind11's RuntimeError for a list it could not allocate
    must not replace the interpreter's MemoryError."""
    path = tmp_path / "huge.idx"
    path.write_bytes(with_section(fitted_model("BM25").__getstate__(), "freq.documents", struct.pack("<Q", 2**40)))
    outcome = child_report(HUGE_IN_CHILD, path, mapped)
    assert all(kind in ("MemoryError", "ValueError") for _, kind in outcome), outcome
