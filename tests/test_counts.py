"""Count mode: the weighting pass reads a term's count in a document (in a
field, for BM25F) where presence mode reads whether the document holds it.

The `counts` switch itself, worked examples on both implementations, and the
native module against the reference model bit for bit in both modes, on
generated corpora whose documents repeat their terms."""

import math
import pickle
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorvex
import reference
from conftest import BASE_PROPERTIES, MODEL_CLASSES, OWN_PROPERTIES, TOY, TWO_FIELDS
from test_properties import MODEL_PARAMS, outcome, reals, same

ALL_CLASSES = ["Base"] + MODEL_CLASSES + ["BM25F"]
FITTED_CLASSES = MODEL_CLASSES + ["BM25F"]
SIX = 1e-6


def fields_of(cls, corpus):
    """The corpus as set_model of `cls` takes it: BM25F gets it twice, as a
    title field and a body field."""
    return [corpus, corpus] if cls == "BM25F" else corpus


def fit(module, cls, corpus, counts, **params):
    model = getattr(module, cls)(counts=counts)
    model.set_model(fields_of(cls, corpus), **params)
    return model


# set_tf with each class's set_model defaults. BM25F's set_tf adds to the
# vectors already there, so its vectors are emptied first.
def _set_tf_bm25f(model):
    model.tf = {}
    model.set_tf(2, 1.5, [0.75, 0.75], [3.0, 1.0])


SET_TF = {
    "TFIDF": lambda m: m.set_tf(),
    "BM25": lambda m: m.set_tf(1.5, 0.75),
    "BM11": lambda m: m.set_tf(1.5),
    "BM15": lambda m: m.set_tf(1.5),
    "BM25L": lambda m: m.set_tf(1.5, 0.75, 1.0),
    "BM25Plus": lambda m: m.set_tf(1.5, 0.75, 1.0),
    "BM25T": lambda m: m.set_tf(1.5, 0.75, 0.05, 100),
    "BM25F": _set_tf_bm25f,
}

# Document 0 holds "a" twice, document 1 once; both have length 3.
REPEATS = [["a", "a", "b"], ["a", "b", "b"], ["c"]]


# ---------------------------------------------------------------------------
# The switch
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("module", [quorvex, reference], ids=["native", "reference"])
@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_counts_is_a_keyword_and_a_property(module, cls):
    make = getattr(module, cls)
    model = make()
    assert model.counts is False
    model.counts = True
    assert model.counts is True
    model.counts = False
    assert model.counts is False
    assert make(counts=True).counts is True
    assert make(counts=False).counts is False


@pytest.mark.parametrize("module", [quorvex, reference], ids=["native", "reference"])
@pytest.mark.parametrize("call", [
    pytest.param(lambda make: make(True), id="positional"),
    pytest.param(lambda make: make(False), id="positional-false"),
    pytest.param(lambda make: make(counts=1), id="int"),
    pytest.param(lambda make: make(counts=None), id="none"),
    pytest.param(lambda make: make(count=True), id="misspelt"),
])
@pytest.mark.parametrize("cls", ["Base", "BM25", "TFIDF", "BM25F"])
def test_constructor_takes_counts_as_a_bool_keyword_only(module, call, cls):
    with pytest.raises(TypeError):
        call(getattr(module, cls))


@pytest.mark.parametrize("module", [quorvex, reference], ids=["native", "reference"])
@pytest.mark.parametrize("value", [1, 0, None, "yes", [True]])
def test_counts_refuses_what_is_not_a_bool(module, value):
    model = module.BM25(counts=True)
    with pytest.raises(TypeError):
        model.counts = value
    assert model.counts is True


def test_counts_is_a_setting_that_fits_and_files_leave_alone(tmp_path):
    model = quorvex.BM25(counts=True)
    model.set_model(REPEATS)
    model.init(TOY)
    model.set_model(TOY)
    assert model.counts is True
    path = str(tmp_path / "m.pkl")
    model.save_model(path)
    loaded = quorvex.BM25()
    loaded.load_model(path)
    assert loaded.counts is False
    loaded.counts = True
    loaded.load_model(path)
    assert loaded.counts is True


@pytest.mark.parametrize("cls", FITTED_CLASSES)
def test_counts_is_read_when_set_tf_runs(cls):
    presence = fit(quorvex, cls, REPEATS, False)
    counted = fit(quorvex, cls, REPEATS, True)
    assert presence.tf != counted.tf

    model = fit(quorvex, cls, REPEATS, False)
    model.counts = True
    assert same(model.tf, presence.tf)  # nothing is weighed again until set_tf
    SET_TF[cls](model)
    assert same(model.tf, counted.tf)
    model.counts = False
    SET_TF[cls](model)
    assert same(model.tf, presence.tf)

    # set_model reads the setting of the object, keyword or property alike.
    model = getattr(quorvex, cls)()
    model.counts = True
    model.set_model(fields_of(cls, REPEATS))
    assert same(model.tf, counted.tf)
    if cls == "BM25T":
        assert same(model.optk_set, counted.optk_set)


@pytest.mark.parametrize("module", [quorvex, reference], ids=["native", "reference"])
@pytest.mark.parametrize("cls", FITTED_CLASSES)
def test_only_count_mode_tells_repeated_terms_apart(module, cls):
    # Documents 0 and 1 have one length and both hold "a": presence weighs them
    # alike, count mode weighs the one holding "a" twice higher. The idf reads
    # document frequencies only and is the same in both modes.
    presence = fit(module, cls, REPEATS, False)
    counted = fit(module, cls, REPEATS, True)
    assert presence.tf["a"][0] == presence.tf["a"][1]
    assert counted.tf["a"][0] > counted.tf["a"][1]
    assert counted.tf["c"] == presence.tf["c"]  # no term of c > 1: same weights
    assert counted.idf == presence.idf


# ---------------------------------------------------------------------------
# Worked examples: TOY holds "a" twice in document 0 (length 3, avgdl 2), every
# other term once, so count mode changes tf["a"][0] alone. With the defaults
# (k 1.5, b 0.75, delta 1), L = 0.25 + 0.75·3/2 = 1.375 and c = 2:
#   BM25      2.5·2 / (1.5·1.375 + 2)                 = 16/13
#   BM11      2.5·2 / (1.5·3/2 + 2)                   = 20/17
#   BM15      2.5·2 / (2 + 1.5)                       = 10/7
#   BM25L     c' = 2/1.375 + 1 = 27/11; 2.5·c' / (c' + 1.5) = 45/29
#   BM25Plus  16/13 + 1                               = 29/13
#   TFIDF     2 / 3
# ---------------------------------------------------------------------------

WORKED_COUNTS = [
    ("BM25", 0.816327, 16 / 13),
    ("BM11", 0.769231, 20 / 17),
    ("BM15", 1.0, 10 / 7),
    ("BM25L", 1.338028, 45 / 29),
    ("BM25Plus", 1.816327, 29 / 13),
    ("TFIDF", 0.333333, 2 / 3),
]


@pytest.mark.parametrize("cls, presence, counted", WORKED_COUNTS, ids=[c for c, _, _ in WORKED_COUNTS])
def test_worked_example_weights_in_count_mode(impl, cls, presence, counted):
    by_presence = fit(impl, cls, TOY, False).tf
    by_count = fit(impl, cls, TOY, True).tf
    assert by_presence["a"][0] == pytest.approx(presence, abs=SIX)
    assert by_count["a"][0] == pytest.approx(counted, abs=SIX)
    # Every other weight is the presence one, bit for bit.
    by_count["a"][0] = by_presence["a"][0]
    assert same(by_count, by_presence)


def test_bm25t_fits_its_k_on_counts(impl):
    # "a" is held by document 0 alone, twice: sum_log_c = ln(2 / 1.375) in count
    # mode and ln(1 / 1.375) in presence mode, the norm (3/2)·0.75 + 0.25.
    for counts, c in ((False, 1.0), (True, 2.0)):
        model = fit(impl, "BM25T", TOY, counts)
        k_a = model.compute_optimal_k("a", 1.5, math.log(c / 1.375), 0.05, 100)
        assert model.optk_set["a"] == k_a
        weight = ((k_a + 1.0) * c) / (((3.0 * 0.75) / 2.0 + 0.25) * k_a + c)
        assert model.tf["a"][0] == weight
    presence, counted = fit(impl, "BM25T", TOY, False), fit(impl, "BM25T", TOY, True)
    assert presence.optk_set["a"] != counted.optk_set["a"]
    assert same({t: k for t, k in counted.optk_set.items() if t != "a"},
                {t: k for t, k in presence.optk_set.items() if t != "a"})


def test_bm25f_sums_counted_field_shares(impl):
    # "c" is in document 1's body twice (body lengths 2 and 3, avgdl 2.5, norm
    # 3·0.75/2.5 + 0.25 = 1.15) and not in its title. Count mode: the share is
    # 1·2/1.15 = 40/23, saturated 2.5·x / (1.5 + x) = 200/149. Presence: the
    # share is 20/23, saturated 100/109.
    presence = impl.BM25F()
    presence.set_model(TWO_FIELDS)
    counted = impl.BM25F(counts=True)
    counted.set_model(TWO_FIELDS)
    assert presence.tf["c"][1] == pytest.approx(100 / 109, abs=SIX)
    assert counted.tf["c"][1] == pytest.approx(200 / 149, abs=SIX)
    # Document 0 holds "c" once in its body: the same weight in both modes.
    assert counted.tf["c"][0] == presence.tf["c"][0]


def test_count_mode_file_has_the_same_keys_and_loads_its_weights(tmp_path):
    for cls in FITTED_CLASSES:
        paths = {}
        for counts in (False, True):
            paths[counts] = str(tmp_path / f"{cls}-{counts}.pkl")
            fit(quorvex, cls, REPEATS, counts).save_model(paths[counts])
        with open(paths[False], "rb") as f:
            presence_keys = list(pickle.load(f))
        with open(paths[True], "rb") as f:
            assert list(pickle.load(f)) == presence_keys, cls
        loaded = getattr(quorvex, cls)()
        loaded.load_model(paths[True])
        assert same(loaded.tf, fit(quorvex, cls, REPEATS, True).tf), cls
        assert loaded.counts is False


# ---------------------------------------------------------------------------
# Against the reference model, bit for bit
# ---------------------------------------------------------------------------

def members(model, cls):
    names = ["counts"] + BASE_PROPERTIES + OWN_PROPERTIES[cls]
    return {name: getattr(model, name) for name in names}


def assert_same_state(native, ref, cls):
    got, want = members(native, cls), members(ref, cls)
    for name in want:
        assert same(got[name], want[name]), f"{name}: {got[name]!r} != {want[name]!r}"


def assert_same_calls(native, ref, cls, make_call):
    got, want = outcome(lambda: make_call(native)), outcome(lambda: make_call(ref))
    assert same(got, want) or got is want, f"{got!r} != {want!r}"
    assert_same_state(native, ref, cls)


def check_rankings(native, ref, cls, qs, n_choice):
    assert_same_calls(native, ref, cls, lambda m: m.get_scores(qs))
    for n in sorted({0, native.doc_n, min(n_choice, native.doc_n), native.doc_n + 1}):
        assert_same_calls(native, ref, cls, lambda m: m.get_topk(qs, n))


def pair(cls, counts):
    return getattr(quorvex, cls)(counts=counts), getattr(reference, cls)(counts=counts)


# Few terms and up to a dozen tokens: most documents hold some term several
# times, and documents of one length hold it a different number of times.
few_terms = st.sampled_from(["a", "b", "c", "", "é"])
repeating_corpora = st.lists(st.lists(few_terms, max_size=12), max_size=7)
few_queries = st.lists(st.lists(few_terms | st.just("zz"), max_size=4), max_size=3)


@pytest.mark.parametrize("cls", list(MODEL_PARAMS))
@given(data=st.data(), counts=st.booleans(), corpus=repeating_corpora, qs=few_queries,
       n_choice=st.integers(0, 7))
def test_both_modes_match_reference(cls, data, counts, corpus, qs, n_choice):
    params = data.draw(MODEL_PARAMS[cls], label="params")
    native, ref = pair(cls, counts)
    native.set_model(corpus, **params)
    ref.set_model(corpus, **params)
    assert_same_state(native, ref, cls)
    check_rankings(native, ref, cls, qs, n_choice)

    # The other mode, other parameters: set_tf weighs every term of df again.
    other = data.draw(MODEL_PARAMS[cls], label="set_tf params")
    native.counts = ref.counts = not counts
    assert_same_calls(native, ref, cls, lambda m: m.set_tf(*other.values()))
    check_rankings(native, ref, cls, qs, n_choice)


@given(counts=st.booleans(), corpus=st.lists(st.lists(few_terms, max_size=12), min_size=2, max_size=9),
       k=st.floats(1.01, 4.0), b=st.floats(0.05, 1.0), eps=st.sampled_from([1e-3, 1e-6, 1e-9]))
def test_bm25t_fits_that_iterate_match_reference(counts, corpus, k, b, eps):
    # Start values above 1 and small tolerances make the fit take Newton steps,
    # so every bit of sum_log_c, counted or not, reaches optk_set.
    native, ref = pair("BM25T", counts)
    native.set_model(corpus, k, b, eps, 100)
    ref.set_model(corpus, k, b, eps, 100)
    assert_same_state(native, ref, "BM25T")


@st.composite
def repeating_field_corpora(draw):
    fields = draw(st.integers(0, 3))
    docs = draw(st.integers(0, 5))
    return [draw(st.lists(st.lists(few_terms, max_size=8), min_size=docs, max_size=docs))
            for _ in range(fields)]


@given(counts=st.booleans(), corpus=repeating_field_corpora(), k=reals, b=st.lists(reals, max_size=4),
       w=st.lists(reals, max_size=4), qs=few_queries, n_choice=st.integers(0, 5))
def test_bm25f_both_modes_match_reference(counts, corpus, k, b, w, qs, n_choice):
    native, ref = pair("BM25F", counts)
    native.set_model(corpus, k, b, w)
    ref.set_model(corpus, k, b, w)
    assert_same_state(native, ref, "BM25F")
    check_rankings(native, ref, "BM25F", qs, n_choice)
    native.counts = ref.counts = not counts
    field_n = len(corpus)
    assert_same_calls(native, ref, "BM25F", lambda m: m.set_tf(field_n, k, list(m.b), list(m.w)))


# Counts as a hand-written table may hold them: 0, around the two-byte limit of
# the native count storage, past the doubles' exact integers, the largest.
table_counts = st.integers(0, 4) | st.sampled_from([65534, 65535, 65536, 2**53 + 1, 2**64 - 1])


@st.composite
def hand_tables(draw):
    """Tables that cover doc_n (the weighting pass refuses shorter ones before
    it reads a count), with counts of any size and df unrelated to freq."""
    doc_n = draw(st.integers(0, 5))
    return {
        "doc_n": doc_n,
        "avgdl": draw(reals),
        "dl": draw(st.lists(st.integers(0, 4), min_size=doc_n, max_size=doc_n + 1)),
        "df": draw(st.dictionaries(few_terms, reals, min_size=1, max_size=4)),
        "freq": draw(st.lists(st.dictionaries(few_terms, table_counts, max_size=3),
                              min_size=doc_n, max_size=doc_n + 1)),
    }


@pytest.mark.parametrize("cls", list(MODEL_PARAMS))
@given(data=st.data(), counts=st.booleans(), tables=hand_tables(), qs=few_queries, n_choice=st.integers(0, 5))
def test_hand_written_counts_match_reference(cls, data, counts, tables, qs, n_choice):
    params = data.draw(MODEL_PARAMS[cls], label="set_tf params")
    native, ref = pair(cls, counts)
    for name, value in tables.items():
        setattr(native, name, value)
        setattr(ref, name, value)
    assert_same_calls(native, ref, cls, lambda m: m.set_tf(*params.values()))
    check_rankings(native, ref, cls, qs, n_choice)


@given(counts=st.booleans(), corpus=repeating_field_corpora(), data=st.data(), qs=few_queries)
def test_bm25f_hand_written_counts_match_reference(counts, corpus, data, qs):
    native, ref = pair("BM25F", counts)
    native.set_model(corpus)
    ref.set_model(corpus)
    # The same postings with other counts, zero and the largest among them.
    field_freq = [[{term: data.draw(table_counts) for term in doc} for doc in field] for field in native.field_freq]
    for model in (native, ref):
        model.field_freq = field_freq
        model.tf = {}
    assert_same_calls(native, ref, "BM25F", lambda m: m.set_tf(len(corpus), 1.5, list(m.b), list(m.w)))
    check_rankings(native, ref, "BM25F", qs, 3)


# Counts past 32 bits (only a table written by hand holds them) are widened
# where a query reads them, the others read as the blocks store them. MaxScore
# decodes a short list whole (every list of 6 documents, the "c" list of
# 17,000) and a long one block by block (the "a" and "b" lists of 17,000,
# over 64 blocks of 128); the exhaustive pass reads every list block by block,
# and get_scores of a long query over more than 16,384 documents a tile of
# documents at a time.
@pytest.mark.parametrize("docs", [6, 17_000])
def test_counts_past_32_bits_rank_as_the_reference(docs):
    corpus = [["a"] + (["b"] if i % 3 else ["a"]) + (["c"] if i % 50 == 0 else []) for i in range(docs)]
    native, ref = pair("BM25", True)
    native.set_model(corpus)
    ref.set_model(corpus)
    freq = native.freq
    freq[1]["a"] = 2**40
    freq[0]["c"] = 2**33 + 5
    for model in (native, ref):
        model.freq = freq
        model.set_tf(1.5, 0.75)
    qs = [["a"], ["b"], ["c"], ["b", "a", "c"]]
    check_rankings(native, ref, "BM25", qs, 3)
    scores, indices = ref.get_topk(qs, 3)
    for strategy in ("exhaustive", "maxscore"):
        got = native._get_topk(qs, 3, strategy)
        # MaxScore leaves a query of fewer than 3 documents above 0.0 to the
        # exhaustive pass.
        assert [r["strategy"] for r in got] == [strategy if row[-1] > 0.0 else "exhaustive" for row in scores]
        assert [r["scores"] for r in got] == scores
        assert [r["indices"] for r in got] == indices


# Counts from 1 to 150 in lists of thousands: the small counts, those a little
# above them and the large ones are looked up in different tables, and every
# way of reading a list (whole, block by block, by its position index, one
# posting at a time for an exact score) meets all three.
@pytest.mark.parametrize("cls", ["BM25", "BM25L", "BM25Plus", "TFIDF"])
def test_counts_of_every_size_rank_as_the_reference(cls):
    rng = random.Random(5)
    corpus = []
    for i in range(12_000):
        doc = ["a"] * (i % 150 + 1) if i % 8 else []
        doc += ["b"] * rng.randint(0, 20) + ["c"] * (i % 3) + [f"f{i % 40}"] * rng.randint(0, 9)
        rng.shuffle(doc)
        corpus.append(doc)
    qs = [["a"], ["b", "a"], ["c", "b"], ["a", "c", "f3", "b"], ["f7", "a"]]
    native, ref = pair(cls, True)
    native.set_model(corpus)
    ref.set_model(corpus)
    expected = ref.get_topk(qs, 10)
    assert same(native.get_topk(qs, 10), expected)
    for strategy in ("exhaustive", "maxscore"):
        got = native._get_topk(qs, 10, strategy)
        assert same(([r["scores"] for r in got], [r["indices"] for r in got]), expected)
    scores = ref.get_scores(qs)
    assert same(native.get_scores(qs), scores)
    assert same(native.scores(qs).tolist(), scores)


@pytest.mark.parametrize("cls, top", [
    ("BM25", [1, 3, 10, 40]),
    ("BM25L", [1, 10]),
    ("TFIDF", [1, 10]),
    ("BM25T", [1, 10]),
])
@settings(max_examples=5)
@given(data=st.data(), seed=st.integers(0, 2**32 - 1))
def test_thousands_of_counted_documents_rank_like_reference(cls, top, data, seed):
    # Thousands of documents of up to 30 tokens over a skewed vocabulary of 40:
    # the common terms repeat in most documents that hold them, and their lists
    # are long enough for the pruned ranking, which bounds each term by its
    # heaviest weight, now a counted one.
    n = data.draw(st.sampled_from(top), label="n")
    rng = random.Random(seed)
    vocabulary = [f"t{i}" for i in range(40)]
    weights = [1.0 / (i + 1) ** 1.1 for i in range(40)]
    corpus = [rng.choices(vocabulary, weights, k=rng.randint(0, 30)) for _ in range(2500)]
    qs = [rng.choices(vocabulary + ["absent"], k=rng.randint(1, 5)) for _ in range(12)]
    native, ref = pair(cls, True)
    native.set_model(corpus)
    ref.set_model(corpus)
    assert same(native.get_topk(qs, n), ref.get_topk(qs, n))
    assert same(native.get_scores(qs[:3]), ref.get_scores(qs[:3]))
