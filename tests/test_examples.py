"""Worked examples and numeric edge cases of every model, run on both implementations.

Six-decimal figures are compared within 1e-6, fifteen-decimal ones within 1e-15;
everything else is compared bit for bit (NaN equals NaN, the sign of zero counts).
"""

import copy
import math
import re

import pytest

from conftest import MODEL_CLASSES, TOY, TWO_FIELDS

NAN = math.nan
INF = math.inf
SIX = 1e-6
FIFTEEN = 1e-15
N_MESSAGE = "^" + re.escape("Parameter 'n' exceeds the document length.") + "$"

EMPTY_DOC = [[], ["x"]]  # avgdl 0.5: document 0 has length 0
TWO_DOCS = [["x"], ["y"]]  # avgdl 1.0: L = 1 for both documents


def same_double(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


def check(actual, expected, tol=None, path="value"):
    """Compare nested results. Floats are exact when tol is None, else within tol;
    other scalars must match in type and value; `...` in `expected` skips an entry."""
    if expected is ...:
        return
    if isinstance(expected, dict):
        assert isinstance(actual, dict), f"{path}: {actual!r} is not a dict"
        assert sorted(actual) == sorted(expected), f"{path}: keys {sorted(actual)}"
        for key in expected:
            check(actual[key], expected[key], tol, f"{path}[{key!r}]")
    elif isinstance(expected, (list, tuple)):
        assert type(actual) is type(expected), f"{path}: {actual!r} is not a {type(expected)}"
        assert len(actual) == len(expected), f"{path}: {actual!r} has the wrong length"
        for i, (a, e) in enumerate(zip(actual, expected)):
            check(a, e, tol, f"{path}[{i}]")
    elif isinstance(expected, float):
        assert type(actual) is float, f"{path}: {actual!r} is not a float"
        if tol is None:
            assert same_double(actual, expected), f"{path}: {actual!r} != {expected!r}"
        else:
            assert actual == pytest.approx(expected, abs=tol), f"{path}: {actual!r}"
    else:
        assert type(actual) is type(expected) and actual == expected, (
            f"{path}: {actual!r} != {expected!r}")


def make(impl, cls="Base", corpus=None, **kwargs):
    """An object of `cls` fitted by set_model(corpus, **kwargs), or a fresh one."""
    model = getattr(impl, cls)()
    if corpus is not None:
        model.set_model(corpus, **kwargs)
    return model


def with_tables(impl, cls="Base", **tables):
    """A fresh object whose members are written through the properties."""
    model = getattr(impl, cls)()
    for name, value in tables.items():
        setattr(model, name, value)
    return model


# Arguments of each class's own set_tf, equal to its set_model defaults.
SET_TF_ARGS = {
    "TFIDF": (),
    "BM25": (1.5, 0.75),
    "BM11": (1.5,),
    "BM15": (1.5,),
    "BM25L": (1.5, 0.75, 1.0),
    "BM25Plus": (1.5, 0.75, 1.0),
    "BM25T": (1.5, 0.75, 0.05, 100),
}


# --------------------------------------------------------------------------
# C double semantics of the reference model's arithmetic helpers
# --------------------------------------------------------------------------

C_CASES = [
    ("c_div", (6.0, 3.0), 2.0), ("c_div", (1.0, 0.0), INF), ("c_div", (-1.0, 0.0), -INF),
    ("c_div", (1.0, -0.0), -INF), ("c_div", (-1.0, -0.0), INF), ("c_div", (0.0, 0.0), NAN),
    ("c_div", (NAN, 0.0), NAN), ("c_div", (INF, -0.0), -INF), ("c_div", (0.0, -2.0), -0.0),
    ("c_div", (INF, INF), NAN), ("c_div", (1, 4), 0.25),
    ("c_log", (1.0,), 0.0), ("c_log", (0.0,), -INF), ("c_log", (-0.0,), -INF),
    ("c_log", (-1.0,), NAN), ("c_log", (NAN,), NAN), ("c_log", (INF,), INF), ("c_log", (-INF,), NAN),
]


@pytest.mark.parametrize("name, args, expected", C_CASES,
                         ids=[f"{n}{a}" for n, a, _ in C_CASES])
def test_reference_arithmetic_follows_c(name, args, expected):
    import reference

    check(getattr(reference, name)(*args), expected)


# --------------------------------------------------------------------------
# Corpus statistics
# --------------------------------------------------------------------------

INIT_CASES = [
    pytest.param(TOY, dict(doc_n=3, dl=[3, 2, 1], avgdl=2.0,
                           freq=[{"a": 2, "b": 1}, {"b": 1, "c": 1}, {"c": 1}],
                           df={"a": 1.0, "b": 2.0, "c": 2.0}), id="worked-example"),
    pytest.param([], dict(doc_n=0, dl=[], avgdl=NAN, freq=[], df={}), id="empty-corpus"),
    pytest.param(EMPTY_DOC, dict(doc_n=2, dl=[0, 1], avgdl=0.5, freq=[{}, {"x": 1}],
                                 df={"x": 1.0}), id="empty-document"),
    pytest.param([["x", "x", "x"], ["x"]], dict(doc_n=2, dl=[3, 1], avgdl=2.0,
                                                freq=[{"x": 3}, {"x": 1}], df={"x": 2.0}),
                 id="repeated-term"),
    pytest.param([["A", "a", "", "\u00e9", "e\u0301"], ["a"]],
                 dict(doc_n=2, dl=[5, 1], avgdl=3.0,
                      freq=[{"A": 1, "a": 1, "": 1, "\u00e9": 1, "e\u0301": 1}, {"a": 1}],
                      df={"A": 1.0, "a": 2.0, "": 1.0, "\u00e9": 1.0, "e\u0301": 1.0}),
                 id="terms-compared-by-bytes"),
]


@pytest.mark.parametrize("corpus, expected", INIT_CASES)
def test_init_statistics(impl, corpus, expected):
    model = impl.Base()
    model.init(corpus)
    for name, value in expected.items():
        check(getattr(model, name), value, path=name)
    check(model.idf, {}, path="idf")
    check(model.tf, {}, path="tf")


def test_init_replaces_statistics_and_keeps_idf_and_tf(impl):
    model = make(impl, "BM25", TOY)
    tf, idf = copy.deepcopy(model.tf), copy.deepcopy(model.idf)
    model.init([["z"]])
    for name, value in dict(doc_n=1, dl=[1], avgdl=1.0, freq=[{"z": 1}],
                            df={"z": 1.0}, tf=tf, idf=idf).items():
        check(getattr(model, name), value, path=name)


# --------------------------------------------------------------------------
# Inverse document frequency
# --------------------------------------------------------------------------

IDF_CASES = [
    pytest.param(dict(corpus=TOY), {"a": 0.980829253011726, "b": 0.470003629245735,
                                    "c": 0.470003629245735}, FIFTEEN, id="worked-example"),
    # ln 4 - ln 2.5 as a difference of logs; ln(4 / 2.5) would be 0.47000362924573563
    pytest.param(dict(corpus=TOY), {"a": ..., "b": 0.47000362924573547,
                                    "c": 0.47000362924573547}, None, id="difference-of-logs"),
    pytest.param(dict(corpus=[["x"], ["x"], ["x"]]), {"x": 0.133531392624523}, FIFTEEN,
                 id="term-in-every-document"),
    pytest.param(dict(corpus=[["x", "y"]]), {"x": 0.287682072451781, "y": 0.287682072451781},
                 FIFTEEN, id="one-document"),
    pytest.param(dict(doc_n=0, df={"x": 1.0}), {"x": -0.405465108108164}, FIFTEEN,
                 id="no-documents"),
    # doc_n + 1 wraps to 0 in 64 bits: ln 0 - ln 1.5
    pytest.param(dict(doc_n=2**64 - 1, df={"x": 1.0}), {"x": -INF}, None,
                 id="doc-count-wraps"),
]


@pytest.mark.parametrize("setup, expected, tol", IDF_CASES)
def test_set_idf(impl, setup, expected, tol):
    setup = dict(setup)
    model = impl.Base()
    if "corpus" in setup:
        model.init(setup.pop("corpus"))
    for name, value in setup.items():
        setattr(model, name, value)
    model.set_idf()
    check(model.idf, expected, tol, "idf")


@pytest.mark.parametrize("df, expected", [
    pytest.param({}, {"a": 7.0, "zz": 3.0}, id="empty-df"),
    pytest.param({"b": 2.0, "c": 2.0}, {"a": 7.0, "zz": 3.0, "b": 0.470003629245735,
                                        "c": 0.470003629245735}, id="key-removed-from-df"),
])
def test_set_idf_never_removes_entries(impl, df, expected):
    model = impl.Base()
    model.init(TOY)
    model.idf = {"a": 7.0, "zz": 3.0}
    model.df = df
    model.set_idf()
    check(model.idf, expected, FIFTEEN, "idf")


# --------------------------------------------------------------------------
# Query scoring
# --------------------------------------------------------------------------

SCORE_CASES = [
    pytest.param(dict(doc_n=3, tf={"x": [1.0, 0.0, 2.0]}, idf={"x": 0.5}),
                 [["x", "x", "y"], []], [[1.0, 0.0, 2.0], [0.0, 0.0, 0.0]], {"x": 0.5},
                 id="worked-example"),
    pytest.param(dict(doc_n=3, tf={"x": [1.0, 0.0, 2.0]}, idf={"x": 0.5}),
                 [["y", "z"]], [[0.0, 0.0, 0.0]], {"x": 0.5}, id="no-token-has-weights"),
    pytest.param(dict(doc_n=2, df={"x": 1.0}, idf={"x": 1.0}),
                 [["x"]], [[0.0, 0.0]], {"x": 1.0}, id="idf-without-weights-skipped"),
    pytest.param(dict(doc_n=2, tf={"x": [1.0, 2.0]}),
                 [["x"]], [[0.0, 0.0]], {"x": 0.0}, id="missing-idf-inserted"),
    pytest.param(dict(doc_n=2, tf={"x": [INF, 1.0]}),
                 [["x"]], [[NAN, 0.0]], {"x": 0.0}, id="inserted-idf-times-inf"),
    pytest.param(dict(doc_n=0, tf={"x": []}),
                 [["x"], []], [[], []], {}, id="no-documents-no-insertion"),
    pytest.param(dict(doc_n=3, tf={"x": [1.0, 0.0, 2.0]}, idf={"x": 0.5}),
                 [], [], {"x": 0.5}, id="no-queries"),
    # -1.0 * 0.0 is -0.0, and -0.0 + 0.0 is +0.0
    pytest.param(dict(doc_n=2, tf={"x": [0.0, 1.0]}, idf={"x": -1.0}),
                 [["x"]], [[0.0, -1.0]], {"x": -1.0}, id="accumulated-from-positive-zero"),
]


@pytest.mark.parametrize("tables, queries, expected, idf_after", SCORE_CASES)
def test_get_scores(impl, tables, queries, expected, idf_after):
    model = with_tables(impl, **tables)
    check(model.get_scores(queries), expected, path="scores")
    check(model.idf, idf_after, path="idf")


def test_get_scores_of_bm25_worked_example(impl):
    check(make(impl, "BM25", TOY).get_scores([["a", "c"]]),
          [[0.800677, 0.470004, 0.606456]], SIX)


def test_get_scores_token_order_changes_only_rounding(impl):
    model = make(impl, "BM25", TOY)
    forward, backward = model.get_scores([["a", "b", "c"], ["c", "b", "a"]])
    assert forward == pytest.approx(backward, rel=1e-15)


def test_get_scores_refuses_short_weight_vector_before_changing_idf(impl):
    model = with_tables(impl, doc_n=3, tf={"x": [1.0], "y": [1.0, 1.0, 1.0]})
    with pytest.raises(IndexError):
        model.get_scores([["y"], ["x"]])
    check(model.idf, {}, path="idf")


# --------------------------------------------------------------------------
# Top-k ranking
# --------------------------------------------------------------------------

TOPK_CASES = [
    pytest.param([["a", "c"]], 2, [[0.800677, 0.606456]], [[0, 2]], id="worked-example-n2"),
    pytest.param([["a", "c"]], 3, [[0.800677, 0.606456, 0.470004]], [[0, 2, 1]],
                 id="worked-example-n3"),
    pytest.param([["a", "c"], ["b"]], 0, [[], []], [[], []], id="n-zero"),
    pytest.param([], 2, [], [], id="no-queries"),
    pytest.param([["zz"]], 3, [[0.0, 0.0, 0.0]], [[0, 1, 2]], id="ties-by-ascending-index"),
    pytest.param([["a", "c"], ["b"]], 3, [..., ...], [[0, 2, 1], [1, 0, 2]],
                 id="one-ranking-per-query"),
]


@pytest.mark.parametrize("queries, n, scores, indices", TOPK_CASES)
def test_get_topk(impl, queries, n, scores, indices):
    check(make(impl, "BM25", TOY).get_topk(queries, n), (scores, indices), SIX)


@pytest.mark.parametrize("docs, n, expected", [
    pytest.param(["p", "q", "r"], 2, [["p", "r"]], id="worked-example"),
    pytest.param(["p", "q", "r", "s"], 3, [["p", "r", "q"]], id="extra-texts-never-returned"),
    pytest.param(["p"], 1, [["p"]], id="short-texts-enough-for-kept-indices"),
    pytest.param(["p", "q", "r"], 0, [[]], id="n-zero"),
])
def test_get_topk_docs(impl, docs, n, expected):
    check(make(impl, "BM25", TOY).get_topk_docs([["a", "c"]], docs, n), expected)


def test_get_topk_call_forms_agree(impl):
    model = make(impl, "BM25", TOY)
    by_position = model.get_topk([["a", "c"]], 3)
    assert model.get_topk([["a", "c"]], n=3) == by_position
    assert model.get_topk(queries=[["a", "c"]], n=3) == by_position


def test_get_topk_is_a_prefix_of_the_full_ranking(impl):
    model = make(impl, "BM25", [["a", "b"], ["b"], ["a", "a"], ["c"], ["b", "c"]])
    queries = [["a", "b"], ["c"], ["q"]]
    scores, indices = model.get_topk(queries, 5)
    for n in range(6):
        check(model.get_topk(queries, n), ([s[:n] for s in scores], [i[:n] for i in indices]))


def test_ranking_puts_nan_last_and_breaks_ties_by_index(impl):
    model = with_tables(impl, doc_n=6, tf={"x": [NAN, 1.0, NAN, INF, -INF, 1.0]},
                        idf={"x": 1.0})
    check(model.get_topk([["x"]], 6), ([[INF, 1.0, 1.0, -INF, NAN, NAN]], [[3, 1, 5, 4, 0, 2]]))


@pytest.mark.parametrize("call", [
    pytest.param(lambda m: m.get_topk([["a", "c"]]), id="default-n-5"),
    pytest.param(lambda m: m.get_topk([], 4), id="no-queries"),
    pytest.param(lambda m: m.get_topk_docs([["a", "c"]], ["p", "q", "r", "s"]), id="docs-default-n"),
    pytest.param(lambda m: m.get_topk_docs([], ["p", "q", "r", "s"], 4), id="docs-no-queries"),
])
def test_n_above_doc_n_is_refused(impl, call):
    with pytest.raises(IndexError, match=N_MESSAGE):
        call(make(impl, "BM25", TOY))


@pytest.mark.parametrize("n", [-1, 3.0])
def test_n_must_be_an_unsigned_integer(impl, n):
    with pytest.raises(TypeError):
        make(impl, "BM25", TOY).get_topk([["a"]], n)


def test_topk_on_a_fresh_object(impl):
    model = impl.Base()
    check(model.get_topk([["a"], []], 0), ([[], []], [[], []]))
    check(model.get_topk_docs([["a"]], [], 0), [[]])
    with pytest.raises(IndexError, match=N_MESSAGE):
        model.get_topk([["a"]], 1)


def test_refused_n_still_leaves_idf_insertions(impl):
    model = with_tables(impl, doc_n=2, tf={"x": [1.0, 2.0]})
    with pytest.raises(IndexError, match=N_MESSAGE):
        model.get_topk([["x"]], 3)
    check(model.idf, {"x": 0.0})


def test_get_topk_docs_refuses_texts_too_short_for_a_kept_index(impl):
    with pytest.raises(IndexError):
        make(impl, "BM25", TOY).get_topk_docs([["a", "c"]], ["p"], 2)


# --------------------------------------------------------------------------
# Weight tables of the single-field models
# --------------------------------------------------------------------------

WORKED_TF = [
    ("BM25", {"a": [0.816327, 0.0, 0.0], "b": [0.816327, 1.0, 0.0],
              "c": [0.0, 1.0, 1.290323]}),
    ("BM11", {"a": [0.769231, 0.0, 0.0], "b": [0.769231, 1.0, 0.0],
              "c": [0.0, 1.0, 1.428571]}),
    ("BM15", {"a": [1.0, 0.0, 0.0], "b": [1.0, 1.0, 0.0], "c": [0.0, 1.0, 1.0]}),
    ("BM25L", {"a": [1.338028, 1.0, 1.0], "b": [1.338028, 1.428571, 1.0],
               "c": [1.0, 1.428571, 1.585366]}),
    ("BM25Plus", {"a": [1.816327, 1.0, 1.0], "b": [1.816327, 2.0, 1.0],
                  "c": [1.0, 2.0, 2.290323]}),
    ("TFIDF", {"a": [0.333333, 0.0, 0.0], "b": [0.333333, 0.5, 0.0], "c": [0.0, 0.5, 1.0]}),
    ("BM25T", {"a": [0.857759, 0.0, 0.0], "b": [0.912736, 1.0, 0.0],
               "c": [0.0, 1.0, 1.210306]}),
]


@pytest.mark.parametrize("cls, expected", WORKED_TF, ids=[c for c, _ in WORKED_TF])
def test_worked_example_weights(impl, cls, expected):
    model = make(impl, cls, TOY)
    check(model.tf, expected, SIX, "tf")
    for name, value in dict(doc_n=3, dl=[3, 2, 1], avgdl=2.0).items():
        check(getattr(model, name), value, path=name)


def test_tfidf_worked_example_idf(impl):
    idf = make(impl, "TFIDF", TOY).idf
    check(idf, {"a": 0.405465, "b": ..., "c": ...}, SIX, "idf")
    # in all documents but one: ln 3 - ln 3, exactly +0.0
    check(idf, {"a": ..., "b": 0.0, "c": 0.0}, path="idf")


def test_tfidf_term_in_every_document_has_negative_idf(impl):
    model = make(impl, "TFIDF", [["x"], ["x", "y"]])
    check(model.idf, {"x": -0.405465, "y": 0.0}, SIX, "idf")  # ln 2 - ln 3, ln 2 - ln 2
    assert model.idf["x"] < 0.0
    # the shorter document holds less of the penalised term and ranks first
    check(model.get_topk([["x"]], 2)[1], [[1, 0]])


def test_base_set_idf_on_tfidf_uses_the_bm25_formula(impl):
    model = make(impl, "TFIDF", TOY)
    impl.Base.set_idf(model)
    check(model.idf, {"a": 0.980829253011726, "b": 0.470003629245735,
                      "c": 0.470003629245735}, FIFTEEN, "idf")


PARAMS = [
    ("BM25", {"k": 1.5, "b": 0.75}),
    ("BM11", {"k": 1.5}),
    ("BM15", {"k": 1.5}),
    ("BM25L", {"k": 1.5, "b": 0.75, "delta": 1.0}),
    ("BM25Plus", {"k": 1.5, "b": 0.75, "delta": 1.0}),
    ("BM25T", {"k": 1.5, "b": 0.75, "eps": 0.05, "max_iter": 100}),
]


@pytest.mark.parametrize("cls, defaults", PARAMS, ids=[c for c, _ in PARAMS])
def test_parameters_zero_until_set_model_and_kept_by_set_tf(impl, cls, defaults):
    model = getattr(impl, cls)()
    for name, value in defaults.items():
        check(getattr(model, name), type(value)(0), path=name)
    model.set_model(TOY)
    other_args = [v * 2 if isinstance(v, float) else v for v in SET_TF_ARGS[cls]]
    model.set_tf(*other_args)
    for name, value in defaults.items():
        check(getattr(model, name), value, path=name)


# Degenerate parameters; every figure is exact. `...` marks entries not checked.
DEGENERATE = [
    ("BM25", TOY, {"k": 0.0}, {"a": [1.0, NAN, NAN], "b": [1.0, 1.0, NAN], "c": [NAN, 1.0, 1.0]}),
    ("BM25", TOY, {"b": 0.0}, {"a": [1.0, 0.0, 0.0], "b": [1.0, 1.0, 0.0], "c": [0.0, 1.0, 1.0]}),
    ("BM25", TOY, {"k": 3.0, "b": 0.0},
     {"a": [1.0, 0.0, 0.0], "b": [1.0, 1.0, 0.0], "c": [0.0, 1.0, 1.0]}),
    ("BM25", EMPTY_DOC, {}, {"x": [0.0, ...]}),
    ("BM25", EMPTY_DOC, {"b": 1.0}, {"x": [NAN, 0.625]}),
    ("BM11", TOY, {"k": 0.0}, {"a": [1.0, NAN, NAN], "b": [1.0, 1.0, NAN], "c": [NAN, 1.0, 1.0]}),
    ("BM11", EMPTY_DOC, {}, {"x": [NAN, 0.625]}),
    ("BM11", EMPTY_DOC, {"k": 4.0}, {"x": [NAN, ...]}),
    ("BM15", TOY, {"k": 0.0}, {"a": [1.0, NAN, NAN], "b": [1.0, 1.0, NAN], "c": [NAN, 1.0, 1.0]}),
    ("BM15", TOY, {"k": 2.0}, {"a": [1.0, 0.0, 0.0], "b": [1.0, 1.0, 0.0], "c": [0.0, 1.0, 1.0]}),
    # 0.5 * 0.0 / -0.5 is -0.0
    ("BM15", TOY, {"k": -0.5},
     {"a": [1.0, -0.0, -0.0], "b": [1.0, 1.0, -0.0], "c": [-0.0, 1.0, 1.0]}),
    ("BM25L", TWO_DOCS, {}, {"x": [..., 1.0], "y": [1.0, ...]}),
    ("BM25L", TWO_DOCS, {"delta": 0.0}, {"x": [1.0, 0.0], "y": [0.0, 1.0]}),
    ("BM25L", TWO_DOCS, {"k": 0.0}, {"x": [1.0, 1.0], "y": [1.0, 1.0]}),
    ("BM25L", TWO_DOCS, {"k": 0.0, "delta": 0.0}, {"x": [1.0, NAN], "y": [NAN, 1.0]}),
    ("BM25L", EMPTY_DOC, {}, {"x": [1.0, ...]}),
    ("BM25L", EMPTY_DOC, {"b": 1.0}, {"x": [NAN, 1.25]}),
    ("BM25Plus", TWO_DOCS, {}, {"x": [2.0, 1.0], "y": [1.0, 2.0]}),
    ("BM25Plus", TWO_DOCS, {"delta": 0.5}, {"x": [1.5, 0.5], "y": [0.5, 1.5]}),
    ("BM25Plus", TWO_DOCS, {"k": 0.0}, {"x": [2.0, NAN], "y": [NAN, 2.0]}),
    ("BM25Plus", EMPTY_DOC, {}, {"x": [1.0, ...]}),
    ("BM25Plus", EMPTY_DOC, {"b": 1.0}, {"x": [NAN, 1.625]}),
    ("TFIDF", EMPTY_DOC, {}, {"x": [NAN, 1.0]}),
]


@pytest.mark.parametrize(
    "cls, corpus, kwargs, expected", DEGENERATE,
    ids=[f"{c}-{'-'.join(f'{k}{v}' for k, v in kw.items()) or 'defaults'}-{i}"
         for i, (c, _, kw, _) in enumerate(DEGENERATE)])
def test_degenerate_parameters(impl, cls, corpus, kwargs, expected):
    check(make(impl, cls, corpus, **kwargs).tf, expected, path="tf")


# Pairs of fits whose weight tables are identical bit for bit.
EQUIVALENT = [
    pytest.param(("BM11", {}), ("BM25", {"b": 1.0}), id="bm11-is-bm25-b1"),
    pytest.param(("BM15", {"k": 2.0}), ("BM25", {"k": 2.0, "b": 0.0}), id="bm15-is-bm25-b0"),
    pytest.param(("BM25Plus", {"delta": 0.0}), ("BM25", {}), id="bm25plus-delta0-is-bm25"),
    pytest.param(("BM25T", {"max_iter": 0}), ("BM25", {}), id="bm25t-no-iterations-is-bm25"),
    pytest.param(("BM25T", {"max_iter": 0, "k": 2.0, "b": 0.5}), ("BM25", {"k": 2.0, "b": 0.5}),
                 id="bm25t-no-iterations-is-bm25-k2"),
]
LONGER = [["a", "b", "a", "d"], ["b", "c"], ["c"], ["a", "d", "d", "e", "f"], ["e"]]


@pytest.mark.parametrize("corpus", [TOY, LONGER], ids=["toy", "longer"])
@pytest.mark.parametrize("left, right", EQUIVALENT)
def test_equivalent_fits(impl, left, right, corpus):
    check(make(impl, left[0], corpus, **left[1]).tf,
          make(impl, right[0], corpus, **right[1]).tf, path="tf")


@pytest.mark.parametrize("cls", ["BM25L", "BM25Plus"])
def test_delta_baseline_scores_documents_lacking_the_query_terms(impl, cls):
    # the default k 1.5 and delta 1.0 give the baseline weight 1.0 in both classes
    scores = make(impl, cls, TOY).get_scores([["a"], ["a", "zz"]])
    check(scores, [[..., 0.980829253011726, 0.980829253011726]] * 2, FIFTEEN)


# --------------------------------------------------------------------------
# Behaviour shared by every single-field model
# --------------------------------------------------------------------------

@pytest.mark.parametrize("cls", MODEL_CLASSES)
def test_empty_corpus_fills_no_weights(impl, cls):
    model = make(impl, cls, [])
    check(model.tf, {}, path="tf")
    check(model.doc_n, 0, path="doc_n")
    if cls == "BM25T":
        check(model.optk_set, {}, path="optk_set")


@pytest.mark.parametrize("cls", MODEL_CLASSES)
def test_set_tf_on_a_fresh_object_does_nothing(impl, cls):
    model = getattr(impl, cls)()
    model.set_tf(*SET_TF_ARGS[cls])
    check(model.tf, {}, path="tf")


@pytest.mark.parametrize("cls", MODEL_CLASSES)
def test_set_tf_without_documents_gives_empty_vectors(impl, cls):
    model = with_tables(impl, cls, df={"x": 1.0})
    model.set_tf(*SET_TF_ARGS[cls])
    check(model.tf, {"x": []}, path="tf")


@pytest.mark.parametrize("cls", MODEL_CLASSES)
def test_set_tf_replaces_vocabulary_vectors_and_keeps_the_rest(impl, cls):
    model = make(impl, cls, TOY)
    fitted = copy.deepcopy(model.tf)
    model.tf = {**fitted, "a": [9.0, 9.0, 9.0], "zz": [5.0]}
    model.set_tf(*SET_TF_ARGS[cls])
    check(model.tf, {**fitted, "zz": [5.0]}, path="tf")


@pytest.mark.parametrize("cls", MODEL_CLASSES)
def test_set_tf_refuses_tables_shorter_than_doc_n(impl, cls):
    model = make(impl, cls, TOY)
    model.doc_n = 4
    with pytest.raises(IndexError):
        model.set_tf(*SET_TF_ARGS[cls])


def test_bm25_set_tf_reweights_like_a_new_fit(impl):
    model = make(impl, "BM25", TOY)
    model.set_tf(1.2, 0.5)
    check(model.tf, make(impl, "BM25", TOY, k=1.2, b=0.5).tf, path="tf")


@pytest.mark.parametrize("cls, expected_tf", [
    # k 2.0, b 0.5, avgdl 2.0: 3 / 2.5 for length 1, 3 / 3.5 for length 3
    pytest.param("BM25", {"x": [1.2, 0.0], "y": [0.0, 6 / 7]}, id="bm25-overrides"),
    pytest.param("BM11", {}, id="bm11-keeps-base-body"),
])
def test_base_set_tf_dispatches_to_native_overrides(impl, cls, expected_tf):
    model = getattr(impl, cls)()
    model.init([["x"], ["y", "y", "y"]])
    impl.Base.set_tf(model, 2.0, 0.5)
    check(model.tf, expected_tf, path="tf")


# --------------------------------------------------------------------------
# BM25T
# --------------------------------------------------------------------------

def test_bm25t_worked_example_fitted_k(impl):
    model = make(impl, "BM25T", TOY)
    check(model.optk_set, {"a": 0.792789, "b": 0.342197, "c": 0.863471}, SIX, "optk_set")
    # one full step below 1, then g' is 0.0: a single iteration gives the same fits
    check(make(impl, "BM25T", TOY, max_iter=1).optk_set, model.optk_set, path="optk_set")


@pytest.mark.parametrize("max_iter, expected", [
    (1, 1.370554), (2, 1.164766), (3, 1.078087),
    (4, 1.078087),  # returns at the slope test: F' is 0.036193 < eps
    (100, 1.078087),
])
def test_compute_optimal_k_trace(impl, max_iter, expected):
    model = make(impl, "BM25T", [["w"]])
    check(model.compute_optimal_k("w", 2.0, 0.0, 0.05, max_iter), expected, SIX)
    check(model.df, {"w": 1.0}, path="df")


def test_compute_optimal_k_damps_a_step_longer_than_the_bound(impl):
    # target 0 from x = 2: the Newton step g / (2 g') = 2.258891 exceeds the bound 2,
    # so x moves half of it, to 2 - ln 2 / (2 (1 - ln 2)), which is below 1 and final
    model = make(impl, "BM25T", [["w"]])
    check(model.compute_optimal_k("w", 2.0, -1.0, 0.05, 100), 0.870554, SIX)


COMPUTE_K_CASES = [
    pytest.param("w", 1.0, 0.0, 0.05, 100, 1.0, {"w": 1.0}, id="start-at-1"),
    pytest.param("w", 0.5, 0.0, 0.05, 100, 0.5, {"w": 1.0}, id="start-below-1"),
    pytest.param("w", 1.5, 0.0, 1.0, 100, 1.5, {"w": 1.0}, id="eps-above-slope"),
    pytest.param("w", 1.5, 0.0, 0.05, 0, 1.5, {"w": 1.0}, id="no-iterations"),
    pytest.param("zz", 1.5, 0.0, 0.05, 100, 1.5, {"w": 1.0, "zz": 0.0},
                 id="absent-word-infinite-target"),
    pytest.param("zz", 1.0, 0.0, 0.05, 100, 1.0, {"w": 1.0}, id="absent-word-start-at-1"),
    pytest.param("zz", 1.5, 0.0, 0.05, 0, 1.5, {"w": 1.0}, id="absent-word-no-iterations"),
    # target -inf: the step is inf/inf, x turns NaN, and NaN has g' 0.0
    pytest.param("zz", 1.5, -2.0, 0.05, 100, NAN, {"w": 1.0, "zz": 0.0},
                 id="absent-word-negative-infinite-target"),
    pytest.param("zz", 1.5, -1.0, 0.05, 100, NAN, {"w": 1.0, "zz": 0.0},
                 id="absent-word-nan-target"),
]


@pytest.mark.parametrize("word, k, sum_log_c, eps, max_iter, expected, df", COMPUTE_K_CASES)
def test_compute_optimal_k_stops(impl, word, k, sum_log_c, eps, max_iter, expected, df):
    model = make(impl, "BM25T", [["w"]])
    check(model.compute_optimal_k(word, k, sum_log_c, eps, max_iter), expected)
    check(model.df, df, path="df")


def test_bm25t_target_above_gain_keeps_the_start_value(impl):
    # "t" sits only in a short document: its target exceeds g(1.5)
    model = make(impl, "BM25T", [["t"], ["u"] * 6])
    check(model.optk_set["t"], 1.5)


def test_bm25t_single_document_term_without_length_normalisation(impl):
    check(make(impl, "BM25T", TWO_DOCS, b=0.0).optk_set, {"x": 1.099800, "y": 1.099800}, SIX)
    model = make(impl, "BM25T", [["w"]])
    check(model.compute_optimal_k("w", 1.5, 0.0, 0.05, 100), 1.099800, SIX)


@pytest.mark.parametrize("call", [
    pytest.param(lambda m: m.set_model(TOY, max_iter=-1), id="set_model-negative"),
    pytest.param(lambda m: m.set_model(TOY, max_iter=2**32), id="set_model-33-bits"),
    pytest.param(lambda m: m.set_tf(1.5, 0.75, 0.05, 2**32), id="set_tf-33-bits"),
    pytest.param(lambda m: m.compute_optimal_k("w", 1.5, 0.0, 0.05, 2**32),
                 id="compute_optimal_k-33-bits"),
])
def test_bm25t_max_iter_is_unsigned_32_bit(impl, call):
    model = make(impl, "BM25T", [["w"]])
    with pytest.raises(TypeError):
        call(model)
    check(model.max_iter, 100, path="max_iter")


def test_bm25t_largest_max_iter_is_accepted(impl):
    check(make(impl, "BM25T", [["w"]]).compute_optimal_k("w", 1.0, 0.0, 0.05, 2**32 - 1), 1.0)


# --------------------------------------------------------------------------
# BM25F
# --------------------------------------------------------------------------

def test_bm25f_worked_example(impl):
    model = make(impl, "BM25F", TWO_FIELDS)
    for name, value in dict(doc_n=2, field_dl=[[1, 1], [2, 3]], field_avgdl=[1.0, 2.5],
                            total_df={"a": 2.0, "b": 2.0, "c": 1.0},
                            dl=[], df={}, freq=[], avgdl=0.0,
                            field_freq=[[{"a": 1}, {"b": 1}], [{"a": 1, "c": 1}, {"c": 2, "b": 1}]],
                            ).items():
        check(getattr(model, name), value, path=name)
    check(model.tf, {"a": [1.839378, 0.0], "b": [0.0, 1.801619],
                     "c": [1.098901, 0.917431]}, SIX, "tf")
    check(model.tf, {"a": [..., 0.0], "b": [0.0, ...], "c": ...}, path="tf")
    check(model.idf, {"a": 0.182322, "b": 0.182322, "c": 0.693147}, SIX, "idf")


@pytest.mark.parametrize("corpus, kwargs, b, w", [
    pytest.param([[["x"]]], {}, [0.75], [3.0], id="one-field"),
    pytest.param([[["x"]], [["y"]], [["z"]]], {}, [0.75, 0.75, 0.75], [3.0, 1.0, 1.0],
                 id="three-fields"),
    pytest.param(TWO_FIELDS, {"b": [0.1, 0.2, 0.3], "w": [5.0]}, [0.1, 0.2], [5.0, 1.0],
                 id="cut-and-padded"),
])
def test_bm25f_field_parameters_fitted_to_field_count(impl, corpus, kwargs, b, w):
    model = make(impl, "BM25F", corpus, **kwargs)
    check(model.b, b, path="b")
    check(model.w, w, path="w")


def test_bm25f_total_df_counts_fields(impl):
    corpus = [[["x"], ["y"]], [["x"], []], [[], ["x"]]]
    check(make(impl, "BM25F", corpus).total_df, {"x": 3.0, "y": 1.0}, path="total_df")


def test_bm25f_single_unit_weight_field_matches_bm25(impl):
    fields = make(impl, "BM25F", [TOY], b=[0.75], w=[1.0]).tf
    plain = make(impl, "BM25", TOY).tf
    assert sorted(fields) == sorted(plain)
    for term in plain:
        assert fields[term] == pytest.approx(plain[term], rel=1e-14, abs=1e-300)


def test_bm25f_counts_presence_not_occurrences(impl):
    repeated = make(impl, "BM25F", [[["a", "a"], ["b", "b"]]]).tf
    single = make(impl, "BM25F", [[["a", "c"], ["b", "d"]]]).tf
    check(repeated, {"a": single["a"], "b": single["b"]}, path="tf")


@pytest.mark.parametrize("query, n, expected", [
    pytest.param(["c"], 2, [[{"t": "A"}, {"t": "B"}]], id="c"),
    pytest.param(["b"], 2, [[{"t": "B"}, {"t": "A"}]], id="b"),
    pytest.param(["b"], 1, [[{"t": "B"}]], id="b-n1"),
])
def test_bm25f_get_topk_docs(impl, query, n, expected):
    model = make(impl, "BM25F", TWO_FIELDS)
    check(model.get_topk_docs([query], [{"t": "A"}, {"t": "B"}], n), expected)


def test_bm25f_n_above_doc_n_is_refused(impl):
    with pytest.raises(IndexError, match=N_MESSAGE):
        make(impl, "BM25F", TWO_FIELDS).get_topk_docs([["a"]], [{}, {}, {}], 3)


def test_bm25f_term_of_one_field_is_saturated(impl):
    # "x" only in the title of document 0 (avgdl 1.0): x = 3.0, then 2.5 * 3 / 4.5
    model = make(impl, "BM25F", [[["x"], ["y"]], [["z"], ["z"]]])
    check(model.tf, {"x": [7.5 / 4.5, 0.0], "y": [0.0, 7.5 / 4.5], "z": ...}, path="tf")


def test_bm25f_set_tf_saturates_every_weight_vector(impl):
    model = make(impl, "BM25F", TWO_FIELDS)
    model.tf = {"zz": [3.0, 0.0]}  # no field holds "zz"
    model.set_tf(0, 1.5, [], [])
    check(model.tf, {"zz": [7.5 / 4.5, 0.0]}, path="tf")


def test_bm25f_direct_set_tf_adds_onto_fitted_vectors(impl):
    model = make(impl, "BM25F", TWO_FIELDS)
    model.set_tf(2, 1.5, [0.75, 0.75], [3.0, 1.0])
    # combined frequency 4.176471 plus the fitted 1.839378, saturated again
    check(model.tf["a"], [2.001054, 0.0], SIX, "tf['a']")


def test_bm25f_refuses_fields_of_different_lengths_before_any_change(impl):
    model = make(impl, "BM25F", TWO_FIELDS)
    before = {name: copy.deepcopy(getattr(model, name)) for name in
              ("k", "b", "w", "doc_n", "field_dl", "field_avgdl", "total_df", "tf", "idf")}
    with pytest.raises(ValueError):
        model.set_model([[["a"], ["b"]], [["c"]]], k=2.0, b=[0.5, 0.5])
    for name, value in before.items():
        check(getattr(model, name), value, path=name)


@pytest.mark.parametrize("args", [
    pytest.param((3, 1.5, [0.75] * 3, [1.0] * 3), id="more-fields-than-stored"),
    pytest.param((2, 1.5, [0.75], [3.0, 1.0]), id="short-b"),
    pytest.param((2, 1.5, [0.75, 0.75], [3.0]), id="short-w"),
])
def test_bm25f_set_tf_refuses_too_many_fields(impl, args):
    with pytest.raises(ValueError):
        make(impl, "BM25F", TWO_FIELDS).set_tf(*args)


# --------------------------------------------------------------------------
# A second set_model fits the new corpus alone
# --------------------------------------------------------------------------

STATE = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"]
REFIT = [(cls, [["q", "a"], ["r"], ["a", "q", "s"], ["t"]], TOY, STATE + [
    name for name, _ in dict(PARAMS).get(cls, {}).items()] + (["optk_set"] if cls == "BM25T" else []))
    for cls in MODEL_CLASSES] + [
    ("BM25F", [[["q"], ["a"], ["r"]], [["a"], ["s"], []], [["t"], [], ["q"]]], TWO_FIELDS,
     STATE + ["k", "b", "w", "field_dl", "field_avgdl", "total_df", "field_freq"]),
]


@pytest.mark.parametrize("cls, first, second, members", REFIT, ids=[r[0] for r in REFIT])
def test_set_model_again_equals_a_fresh_fit(impl, cls, first, second, members):
    refitted = make(impl, cls, first)
    refitted.set_model(second)
    fresh = make(impl, cls, second)
    for name in members:
        check(getattr(refitted, name), getattr(fresh, name), path=name)
