"""The Python face of the module: classes, signatures, argument conversion,
property copies, dispatch between the classes, and the interpreter version check."""

import glob
import math
import os
import shutil
import subprocess
import sys

import pytest

import quorvex
from conftest import OWN_PROPERTIES, TOY

CLASS_ORDER = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]

QUERIES = "queries: list[list[str]]"
CORPUS = "corpus: list[list[str]]"

# The first docstring line of every registered method, and the summary after it.
SIGNATURES = [
    ("Base", "init", f"init(self: quorvex.Base, {CORPUS}) -> None", "Initialize the corpus"),
    ("Base", "set_idf", "set_idf(self: quorvex.Base) -> None", "Calculate the IDF values"),
    ("Base", "get_scores", f"get_scores(self: quorvex.Base, {QUERIES}) -> list[list[float]]",
     "Get scores for queries"),
    ("Base", "get_topk",
     f"get_topk(self: quorvex.Base, {QUERIES}, n: int = 5) -> tuple[list[list[float]], list[list[int]]]",
     "Get top-k scores and indices"),
    ("Base", "get_topk_docs",
     f"get_topk_docs(self: quorvex.Base, {QUERIES}, docs: list[str], n: int = 5) -> list[list[str]]",
     "Get top-k documents"),
    ("Base", "save_corpus", "save_corpus(self: quorvex.Base, filepath: str, corpus: list[str]) -> None",
     "Save a corpus"),
    ("Base", "load_corpus", "load_corpus(self: quorvex.Base, filepath: str) -> list", "Load a corpus"),
    ("Base", "set_tf", "set_tf(self: quorvex.Base, k: float, b: float) -> None", "Set term frequency values"),
    ("Base", "set_model", f"set_model(self: quorvex.Base, {CORPUS}, k: float, b: float) -> None", "Set a model"),
    ("Base", "save_model", "save_model(self: quorvex.Base, filepath: str) -> None", "Save a model"),
    ("Base", "load_model", "load_model(self: quorvex.Base, filepath: str) -> None", "Load a model"),
    ("TFIDF", "set_tf", "set_tf(self: quorvex.TFIDF) -> None", "Set term frequency values"),
    ("TFIDF", "set_idf", "set_idf(self: quorvex.TFIDF) -> None", "Calculate the IDF values"),
    ("TFIDF", "set_model", f"set_model(self: quorvex.TFIDF, {CORPUS}) -> None", "Set a TF-IDF model"),
    ("TFIDF", "save_model", "save_model(self: quorvex.TFIDF, filepath: str) -> None", "Save a TF-IDF model"),
    ("TFIDF", "load_model", "load_model(self: quorvex.TFIDF, filepath: str) -> None", "Load a TF-IDF model"),
    ("BM25", "set_tf", "set_tf(self: quorvex.BM25, k: float, b: float) -> None", "Set term frequency values"),
    ("BM25", "set_model", f"set_model(self: quorvex.BM25, {CORPUS}, k: float = 1.5, b: float = 0.75) -> None",
     "Set a BM25 model"),
    ("BM25", "save_model", "save_model(self: quorvex.BM25, filepath: str) -> None", "Save a BM25 model"),
    ("BM25", "load_model", "load_model(self: quorvex.BM25, filepath: str) -> None", "Load a BM25 model"),
    ("BM11", "set_tf", "set_tf(self: quorvex.BM11, k: float) -> None", "Set term frequency values"),
    ("BM11", "set_model", f"set_model(self: quorvex.BM11, {CORPUS}, k: float = 1.5) -> None", "Set a BM11 model"),
    ("BM15", "set_model", f"set_model(self: quorvex.BM15, {CORPUS}, k: float = 1.5) -> None", "Set a BM15 model"),
    ("BM15", "load_model", "load_model(self: quorvex.BM15, filepath: str) -> None", "Load a BM15 model"),
    ("BM25L", "set_tf", "set_tf(self: quorvex.BM25L, k: float, b: float, delta: float) -> None",
     "Set term frequency values"),
    ("BM25L", "set_model",
     f"set_model(self: quorvex.BM25L, {CORPUS}, k: float = 1.5, b: float = 0.75, delta: float = 1.0) -> None",
     "Set a BM25L model"),
    ("BM25Plus", "set_model",
     f"set_model(self: quorvex.BM25Plus, {CORPUS}, k: float = 1.5, b: float = 0.75, delta: float = 1.0) -> None",
     "Set a BM25Plus model"),
    ("BM25Plus", "save_model", "save_model(self: quorvex.BM25Plus, filepath: str) -> None",
     "Save a BM25Plus model"),
    ("BM25T", "set_tf",
     "set_tf(self: quorvex.BM25T, k: float, b: float, eps: float, max_iter: int) -> None",
     "Set term frequency values"),
    ("BM25T", "compute_optimal_k",
     "compute_optimal_k(self: quorvex.BM25T, word: str, k: float, sum_log_c: float, eps: float, "
     "max_iter: int) -> float", "Compute the optimal k"),
    ("BM25T", "set_model",
     f"set_model(self: quorvex.BM25T, {CORPUS}, k: float = 1.5, b: float = 0.75, eps: float = 0.05, "
     "max_iter: int = 100) -> None", "Set a BM25T model"),
    ("BM25F", "set_tf",
     "set_tf(self: quorvex.BM25F, field_n: int, k: float, b: list[float], w: list[float]) -> None",
     "Set term frequency values"),
    ("BM25F", "set_idf", "set_idf(self: quorvex.BM25F) -> None", "Calculate the IDF values"),
    ("BM25F", "set_model",
     "set_model(self: quorvex.BM25F, corpus: list[list[list[str]]], k: float = 1.5, "
     "b: list[float] = [0.75, 0.75], w: list[float] = [3.0, 1.0]) -> None", "Set a BM25F model"),
    ("BM25F", "save_model", "save_model(self: quorvex.BM25F, filepath: str) -> None", "Save a BM25F model"),
    ("BM25F", "get_topk_docs",
     f"get_topk_docs(self: quorvex.BM25F, {QUERIES}, docs: list[dict[str, str]], n: int = 5) "
     "-> list[list[dict[str, str]]]", "Get top-k documents"),
]

def test_classes_in_order_with_base():
    names = [n for n in vars(quorvex) if not n.startswith("_")]
    assert names == CLASS_ORDER + ["Analyzer", "load_index"]
    for name in CLASS_ORDER[1:]:
        assert getattr(quorvex, name).__bases__ == (quorvex.Base,)


@pytest.mark.parametrize("cls, method, signature, summary", SIGNATURES)
def test_signature_and_docstring(cls, method, signature, summary):
    doc = getattr(getattr(quorvex, cls), method).__doc__
    assert doc.splitlines()[0] == signature
    assert doc.strip().splitlines()[-1] == summary


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_fresh_object_is_empty(name):
    model = getattr(quorvex, name)()
    assert (model.doc_n, model.dl, model.df, model.idf, model.tf, model.freq) == (0, [], {}, {}, {}, [])
    assert model.avgdl == 0.0
    for prop in OWN_PROPERTIES[name]:
        assert getattr(model, prop) in (0, 0.0, [], {})
    assert not hasattr(model, "__dict__")
    with pytest.raises(AttributeError):
        model.not_a_property = 1


def test_property_reads_are_copies_and_writes_replace():
    model = quorvex.BM25()
    model.set_model(TOY)
    df = model.df
    df["a"] = 99.0
    model.tf["a"][0] = 5.0
    model.freq[0]["a"] = 7
    model.dl.append(4)
    assert model.df["a"] == 1.0
    assert model.tf["a"][0] != 5.0
    assert model.freq[0]["a"] == 2
    assert model.dl == [3, 2, 1]

    model.df = {"z": 3.0}
    assert model.df == {"z": 3.0}
    model.tf = {"q": [1.0, 2.0]}
    assert model.tf == {"q": [1.0, 2.0]}


@pytest.mark.parametrize(
    "prop, value",
    [
        ("dl", [1, 1.5]),
        ("doc_n", -1),
        ("doc_n", 2.0),
        ("doc_n", 2**64),
        ("avgdl", "2.0"),
        ("df", [("a", 1.0)]),
        ("tf", {"a": 1.0}),
        ("freq", [{"a": -1}]),
        ("dl", None),
    ],
)
def test_property_write_refused_keeps_member(prop, value):
    model = quorvex.BM25()
    model.set_model(TOY)
    before = getattr(model, prop)
    with pytest.raises(TypeError):
        setattr(model, prop, value)
    assert getattr(model, prop) == before


def test_max_iter_is_unsigned_32_bit():
    model = quorvex.BM25T()
    model.max_iter = 2**32 - 1
    assert model.max_iter == 2**32 - 1
    for bad in (2**32, -1, 1.0):
        with pytest.raises(TypeError):
            model.max_iter = bad
        with pytest.raises(TypeError):
            model.set_model(TOY, max_iter=bad)
    assert model.max_iter == 2**32 - 1


def fitted_bm25():
    model = quorvex.BM25()
    model.set_model(TOY)
    return model


def test_argument_forms_are_the_same_call():
    model = fitted_bm25()
    q = [["a", "c"]]
    expected = model.get_topk(q, 2)
    assert model.get_topk(q, n=2) == expected
    assert model.get_topk(queries=q, n=2) == expected
    assert model.get_topk((("a", "c"),), 2) == expected  # tuples for lists
    assert model.get_topk([[b"a", bytearray(b"c")]], 2) == expected  # bytes for str

    class Index:
        def __index__(self):
            return 2

    assert model.get_topk(q, Index()) == expected


def test_ints_accepted_for_floats():
    by_int, by_float = quorvex.BM25(), quorvex.BM25()
    by_int.init(TOY)
    by_float.init(TOY)
    by_int.set_tf(1, 0)
    by_float.set_tf(1.0, 0.0)
    assert by_int.tf == by_float.tf


def test_tuple_corpus_and_bytes_terms():
    model = quorvex.Base()
    model.init((("x", "y"),))
    assert (model.doc_n, model.dl) == (1, [2])
    model.init([[b"caf\xc3\xa9", "café"]])
    assert model.freq == [{"café": 2}]


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.get_topk([["a"]], 3.0),
        lambda m: m.get_topk([["a"]], -1),
        lambda m: m.get_topk([["a"]], None),
        lambda m: m.get_topk([["a"]], m=1),
        lambda m: m.init("ab"),
        lambda m: m.init(["ab"]),
        lambda m: m.init([[1]]),
        lambda m: m.init([["\ud800"]]),
        lambda m: m.set_model({"a": ["b"]}),
        lambda m: m.set_model(TOY, k="1.5"),
        lambda m: m.set_model(),
        lambda m: m.get_topk_docs([["a"]], "pqr", 1),
    ],
)
def test_conversion_errors_leave_model_unchanged(call):
    model = fitted_bm25()
    before = (model.doc_n, model.dl, model.df, model.idf, model.tf, model.freq, model.k, model.b)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(model)
    assert (model.doc_n, model.dl, model.df, model.idf, model.tf, model.freq, model.k, model.b) == before


def test_type_error_lists_signature_and_arguments():
    with pytest.raises(TypeError) as info:
        fitted_bm25().get_topk([["a"]], -1)
    message = str(info.value)
    assert message.startswith("get_topk(): incompatible function arguments.")
    assert "(self: quorvex.Base, queries: list[list[str]], n: int = 5)" in message
    assert "-1" in message


def test_base_virtual_operations_do_nothing(tmp_path):
    model = quorvex.Base()
    path = str(tmp_path / "m.pkl")
    assert model.set_model(TOY, 1.5, 0.75) is None
    assert model.set_tf(1.5, 0.75) is None
    assert model.save_model(path) is None
    assert model.load_model(path) is None
    assert (model.doc_n, model.dl, model.df, model.tf) == (0, [], {}, {})
    assert not os.path.exists(path)


def test_virtual_dispatch_and_hiding(tmp_path):
    # Base's set_tf reaches BM25's override...
    bm25 = quorvex.BM25()
    bm25.init(TOY)
    quorvex.Base.set_tf(bm25, 1.5, 0.75)
    assert set(bm25.tf) == {"a", "b", "c"}
    # ...and set_model too.
    quorvex.Base.set_model(bm25, [["z"]], 1.2, 0.5)
    assert (bm25.k, bm25.b, set(bm25.tf)) == (1.2, 0.5, {"z"})

    # BM11 does not override set_tf: the Base one stays empty for it.
    bm11 = quorvex.BM11()
    bm11.init(TOY)
    quorvex.Base.set_tf(bm11, 1.2, 0.75)
    quorvex.Base.set_model(bm11, [["q"]], 1.2, 0.75)
    assert bm11.tf == {} and bm11.doc_n == 3

    # Base's save_model on a BM25L writes the BM25L file.
    bm25l = quorvex.BM25L()
    bm25l.set_model(TOY)
    path = str(tmp_path / "l.pkl")
    quorvex.Base.save_model(bm25l, path)
    loaded = quorvex.BM25L()
    quorvex.Base.load_model(loaded, path)
    assert (loaded.delta, loaded.tf) == (1.0, bm25l.tf)

    # The model's own set_tf hides Base's.
    with pytest.raises(TypeError):
        quorvex.TFIDF().set_tf(1.0, 0.5)

    # Base's set_idf is not virtual: called on a TFIDF it computes the BM25 idf.
    tfidf = quorvex.TFIDF()
    tfidf.set_model(TOY)
    quorvex.Base.set_idf(tfidf)
    assert tfidf.idf["b"] == math.log(4) - math.log(2.5)


def test_python_subclass_is_allowed():
    class Mine(quorvex.BM25):
        pass

    model = Mine()
    model.set_model(TOY)
    assert model.get_topk([["a"]], 1)[1] == [[0]]


RUNNING = sys.version_info[:2]


def other_interpreters():
    """CPython interpreters on this machine of another minor version than the
    running one (the build is for it alone)."""
    candidates = [shutil.which(f"python3.{n}") for n in range(8, 20)] + [shutil.which("python3")]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")))
    candidates += ["/usr/bin/python3", "/usr/bin/python3.11"]
    for path in candidates:
        if not path or not os.path.exists(path):
            continue
        probe = subprocess.run(
            [path, "-c", f"import sys; print(sys.version_info[:2] != {RUNNING} and sys.version_info >= (3, 8))"],
            capture_output=True, text=True,
        )
        if probe.returncode == 0 and probe.stdout.strip() == "True":
            yield path


def test_version_check_refuses_other_interpreter(tmp_path):
    python = next(other_interpreters(), None)
    if python is None:
        pytest.skip(f"no CPython other than {RUNNING[0]}.{RUNNING[1]} on this machine")
    # The extension alone is the module (the package's __init__), under any name.
    shutil.copy(quorvex.__file__, tmp_path / "quorvex.so")
    # Lazy binding: the extension's references to symbols of its own
    # interpreter version must not fail before its own version check runs.
    code = (
        "import os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "try:\n"
        "    import quorvex\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    print(sys.version)\n"
    )
    child = subprocess.run([python, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert child.returncode == 0, child.stderr
    message, version = child.stdout.split("\n", 1)
    assert message == (
        f"Python version mismatch: module was compiled for Python {RUNNING[0]}.{RUNNING[1]}, "
        f"but the interpreter version is incompatible: {version.rstrip()}."
    )


def test_module_docstring_says_what_it_is_in_the_module_and_its_stubs():
    import ast
    stub = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "python", "quorvex-stubs", "__init__.pyi")
    with open(stub, encoding="utf-8") as f:
        assert ast.get_docstring(ast.parse(f.read()), clean=False) == quorvex.__doc__
    for names in ("TF-IDF", "BM25F", "fit_texts", "load_index", "python -m quorvex", "README"):
        assert names in quorvex.__doc__
