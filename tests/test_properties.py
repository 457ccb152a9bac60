"""The native module against the plain-Python reference model, bit for bit, on
generated corpora, queries, parameters and hand-written tables."""

import math
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorvex
import reference
from conftest import BASE_PROPERTIES, OWN_PROPERTIES

# Terms that collide in interesting ways: case variants, the empty string, a
# precomposed é against e + combining accent, non-ASCII, spaces.
SPECIAL_TERMS = ["a", "A", "b", "", "é", "e\u0301", "ß", "x y", "日本"]
terms = st.sampled_from(SPECIAL_TERMS) | st.text(
    alphabet=st.characters(blacklist_categories=["Cs"]), max_size=3)
documents = st.lists(terms, max_size=6)
corpora = st.lists(documents, max_size=6)
queries = st.lists(st.lists(terms, max_size=5), max_size=4)

SPECIAL_REALS = [0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 2.0, 0.75, -0.5, 1e-300, 1e300, math.inf, -math.inf, math.nan]
reals = st.sampled_from(SPECIAL_REALS) | st.floats(-4.0, 4.0)
small_counts = st.integers(0, 4)


def same(a, b):
    """Equality for nested results, with NaN equal to NaN and the sign of zero."""
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def members(model, cls):
    names = BASE_PROPERTIES + OWN_PROPERTIES[cls]
    return {name: getattr(model, name) for name in names}


def assert_same_state(native, ref, cls):
    got, want = members(native, cls), members(ref, cls)
    for name in want:
        assert same(got[name], want[name]), f"{name}: {got[name]!r} != {want[name]!r}"


def outcome(call):
    """The result of a call, or the type of the exception it raised."""
    try:
        return call()
    except Exception as error:  # the two implementations must fail alike
        return type(error)


def assert_same_calls(native, ref, cls, make_call):
    got, want = outcome(lambda: make_call(native)), outcome(lambda: make_call(ref))
    assert same(got, want) or got is want, f"{got!r} != {want!r}"
    assert_same_state(native, ref, cls)


def check_rankings(native, ref, cls, qs, n_choice):
    """Scores, top-k of every size class and top-k documents agree, as do the idf
    insertions scoring leaves behind."""
    assert_same_calls(native, ref, cls, lambda m: m.get_scores(qs))
    n_values = {0, native.doc_n, min(n_choice, native.doc_n), native.doc_n + 1}
    for n in sorted(n_values):
        assert_same_calls(native, ref, cls, lambda m: m.get_topk(qs, n))
        docs = [{"id": str(i)} if cls == "BM25F" else f"doc{i}" for i in range(native.doc_n)]
        assert_same_calls(native, ref, cls, lambda m: m.get_topk_docs(qs, docs, n))


def pair(cls):
    return getattr(quorvex, cls)(), getattr(reference, cls)()


def fitted_pair(cls, corpus, params):
    """Both implementations fitted alike, their tables already compared."""
    native, ref = pair(cls)
    native.set_model(corpus, **params)
    ref.set_model(corpus, **params)
    assert_same_state(native, ref, cls)
    return native, ref


MODEL_PARAMS = {
    "TFIDF": st.fixed_dictionaries({}),
    "BM25": st.fixed_dictionaries({"k": reals, "b": reals}),
    "BM11": st.fixed_dictionaries({"k": reals}),
    "BM15": st.fixed_dictionaries({"k": reals}),
    "BM25L": st.fixed_dictionaries({"k": reals, "b": reals, "delta": reals}),
    "BM25Plus": st.fixed_dictionaries({"k": reals, "b": reals, "delta": reals}),
    "BM25T": st.fixed_dictionaries({
        "k": reals, "b": reals,
        "eps": st.sampled_from([0.05, 0.0, 1e-3, 1.0, -1.0, math.nan]),
        "max_iter": st.sampled_from([0, 1, 2, 5, 100]),
    }),
}


@pytest.mark.parametrize("cls", list(MODEL_PARAMS))
@given(data=st.data(), corpus=corpora, qs=queries, n_choice=small_counts)
def test_fit_score_rank_match_reference(cls, data, corpus, qs, n_choice):
    params = data.draw(MODEL_PARAMS[cls], label="params")
    native, ref = fitted_pair(cls, corpus, params)
    check_rankings(native, ref, cls, qs, n_choice)

    # set_tf again with other parameters replaces df's vectors and keeps the rest.
    other = data.draw(MODEL_PARAMS[cls], label="set_tf params")
    extra = {"zz-not-in-df": [1.0] * native.doc_n}
    native.tf = {**native.tf, **extra}
    ref.tf = {**ref.tf, **extra}
    assert_same_calls(native, ref, cls, lambda m: m.set_tf(*other.values()))


@given(corpus=corpora, qs=queries, n_choice=small_counts)
def test_base_statistics_match_reference(corpus, qs, n_choice):
    native, ref = pair("Base")
    native.init(corpus)
    ref.init(corpus)
    native.set_idf()
    ref.set_idf()
    assert_same_state(native, ref, "Base")
    check_rankings(native, ref, "Base", qs, n_choice)


@st.composite
def field_corpora(draw):
    fields = draw(st.integers(0, 3))
    docs = draw(st.integers(0, 5))
    return [draw(st.lists(documents, min_size=docs, max_size=docs)) for _ in range(fields)]


@given(corpus=field_corpora(), k=reals, b=st.lists(reals, max_size=4), w=st.lists(reals, max_size=4),
       qs=queries, n_choice=small_counts)
def test_bm25f_matches_reference(corpus, k, b, w, qs, n_choice):
    native, ref = pair("BM25F")
    native.set_model(corpus, k, b, w)
    ref.set_model(corpus, k, b, w)
    assert_same_state(native, ref, "BM25F")
    check_rankings(native, ref, "BM25F", qs, n_choice)
    # A second set_tf adds into the vectors already there, then saturates again.
    field_n = len(corpus)
    assert_same_calls(native, ref, "BM25F", lambda m: m.set_tf(field_n, k, list(m.b), list(m.w)))
    assert_same_calls(native, ref, "BM25F", lambda m: m.set_idf())


@pytest.mark.parametrize("cls", list(MODEL_PARAMS) + ["BM25F"])
@given(first=corpora, second=corpora)
def test_second_fit_equals_fresh_fit(cls, first, second):
    to_fields = (lambda c: [c, c]) if cls == "BM25F" else (lambda c: c)
    refit, fresh = getattr(quorvex, cls)(), getattr(quorvex, cls)()
    refit.set_model(to_fields(first))
    refit.set_model(to_fields(second))
    fresh.set_model(to_fields(second))
    assert same(members(refit, cls), members(fresh, cls))


# Hand-written tables of any shape: vectors shorter or longer than doc_n,
# doc_n unrelated to the other tables, arbitrary values.
hand_tables = st.fixed_dictionaries({
    "doc_n": st.integers(0, 5),
    "avgdl": reals,
    "dl": st.lists(st.integers(0, 4), max_size=6),
    "df": st.dictionaries(terms, reals, max_size=4),
    "idf": st.dictionaries(terms, reals, max_size=4),
    "tf": st.dictionaries(terms, st.lists(reals, max_size=6), max_size=4),
    "freq": st.lists(st.dictionaries(terms, st.integers(0, 3), max_size=3), max_size=6),
})

SET_TF = {
    "BM25": lambda m: m.set_tf(1.5, 0.75),
    "BM11": lambda m: m.set_tf(1.2),
    "BM15": lambda m: m.set_tf(0.0),
    "BM25L": lambda m: m.set_tf(1.5, 1.0, 0.5),
    "BM25Plus": lambda m: m.set_tf(1.5, 0.75, 1.0),
    "TFIDF": lambda m: (m.set_idf(), m.set_tf()),
    "BM25T": lambda m: m.set_tf(1.5, 0.75, 0.05, 100),
}


@pytest.mark.parametrize("cls", list(SET_TF))
@given(tables=hand_tables, qs=queries, n_choice=small_counts)
def test_hand_written_tables_match_reference(cls, tables, qs, n_choice):
    native, ref = pair(cls)
    for name, value in tables.items():
        setattr(native, name, value)
        setattr(ref, name, value)
    assert_same_state(native, ref, cls)
    check_rankings(native, ref, cls, qs, n_choice)
    assert_same_calls(native, ref, cls, SET_TF[cls])
    check_rankings(native, ref, cls, qs, n_choice)


@given(word=terms, k=reals, sum_log_c=reals,
       eps=st.sampled_from([0.05, 0.0, 1e-6, 1.0, math.nan]),
       max_iter=st.sampled_from([0, 1, 3, 100]), df=st.dictionaries(terms, reals, max_size=3))
def test_compute_optimal_k_matches_reference(word, k, sum_log_c, eps, max_iter, df):
    native, ref = pair("BM25T")
    native.df = df
    ref.df = dict(df)
    assert_same_calls(native, ref, "BM25T", lambda m: m.compute_optimal_k(word, k, sum_log_c, eps, max_iter))


@given(corpus=st.lists(st.lists(st.sampled_from("abcdefg"), max_size=9), min_size=2, max_size=9),
       k=st.floats(1.01, 4.0), b=st.floats(0.05, 1.0), eps=st.sampled_from([1e-3, 1e-6, 1e-9]))
def test_bm25t_fits_that_iterate_match_reference(corpus, k, b, eps):
    # Start values above 1 with small tolerances make the fit take Newton steps,
    # so every bit of sum_log_c and of the step arithmetic reaches optk_set.
    native, ref = pair("BM25T")
    native.set_model(corpus, k, b, eps, 100)
    ref.set_model(corpus, k, b, eps, 100)
    assert_same_state(native, ref, "BM25T")


# Weight vectors whose values repeat (so that most of them share one value, as
# a term's weights do) or do not, with the odd doubles mixed in: -0.0 beside
# +0.0, NaN, infinities.
column_values = st.lists(st.sampled_from([0.0, -0.0, 1.0, 0.5, math.nan, math.inf, -math.inf, 2.5]) | reals,
                         max_size=12)


@given(tf=st.dictionaries(terms, column_values, max_size=5), doc_n=st.integers(0, 12),
       idf=st.dictionaries(terms, reals, max_size=5), qs=queries, n_choice=st.integers(0, 12))
def test_written_weight_vectors_read_back_and_score_exactly(tf, doc_n, idf, qs, n_choice):
    native, ref = pair("Base")
    for model in (native, ref):
        model.tf, model.doc_n, model.idf = tf, doc_n, idf
    assert same(native.tf, tf)
    check_rankings(native, ref, "Base", qs, n_choice)


larger_corpora = st.lists(st.lists(st.sampled_from("abcdefghij"), max_size=8), min_size=10, max_size=40)


@pytest.mark.parametrize("cls", list(MODEL_PARAMS))
@given(data=st.data(), corpus=larger_corpora,
       qs=st.lists(st.lists(st.sampled_from("abcdefghijz"), max_size=4), max_size=5),
       n_choice=st.integers(0, 40))
def test_larger_corpora_rank_like_reference(cls, data, corpus, qs, n_choice):
    # Tens of documents with a few holders per term: weight vectors are mostly
    # their common value, and rankings mix scored documents with unscored ones.
    params = data.draw(MODEL_PARAMS[cls], label="params")
    native, ref = fitted_pair(cls, corpus, params)
    check_rankings(native, ref, cls, qs, n_choice)


@pytest.mark.parametrize("cls, documents, top", [
    ("BM25", 2500, [1, 3, 10, 40]),
    ("BM11", 2500, [1, 3, 10, 40]),
    ("TFIDF", 2500, [1, 3, 10, 40]),
    ("BM25T", 2500, [1, 3, 10, 40]),
    ("BM25", 5200, [80]),  # a larger n, pruned with a selection in place of a heap
])
@settings(max_examples=10)
@given(data=st.data(), seed=st.integers(0, 2**32 - 1))
def test_thousands_of_documents_rank_like_reference(cls, documents, top, data, seed):
    # Thousands of documents, so that the common terms' lists are long enough
    # for the constant-time position index that ranking probes them with, and
    # the pruned ranking takes its every path: first floor, probing, finalists.
    n = data.draw(st.sampled_from(top), label="n")
    rng = random.Random(seed)
    vocabulary = [f"t{i}" for i in range(40)]
    weights = [1.0 / (i + 1) ** 1.1 for i in range(40)]
    corpus = [rng.choices(vocabulary, weights, k=rng.randint(0, 30)) for _ in range(documents)]
    qs = [rng.choices(vocabulary + ["absent"], k=rng.randint(1, 5)) for _ in range(12)]
    native, ref = pair(cls)
    native.set_model(corpus)
    ref.set_model(corpus)
    assert same(native.get_topk(qs, n), ref.get_topk(qs, n))
    assert same(native.get_scores(qs[:3]), ref.get_scores(qs[:3]))


@settings(max_examples=10)
@given(n=st.sampled_from([1, 7, 30]), seed=st.integers(0, 2**32 - 1))
def test_pruned_ranking_reads_only_doc_n_weights(n, seed):
    # doc_n written below the fitted length: every weight vector is longer than
    # doc_n, and each long list's heaviest documents (the short ones, last in
    # the corpus) lie past it, so ranking must find its first floor elsewhere.
    rng = random.Random(seed)
    vocabulary = [f"t{i}" for i in range(30)]
    weights = [1.0 / (i + 1) for i in range(30)]
    corpus = [rng.choices(vocabulary, weights, k=rng.randint(15, 30)) for _ in range(2000)]
    corpus += [rng.sample(vocabulary[8:], 4) for _ in range(600)]
    qs = [rng.choices(vocabulary[8:], k=rng.randint(2, 5)) for _ in range(12)]
    native, ref = pair("BM25")
    native.set_model(corpus)
    ref.set_model(corpus)
    native.doc_n = ref.doc_n = 2000
    assert same(native.get_topk(qs, n), ref.get_topk(qs, n))
