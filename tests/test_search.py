"""search() and scores(): numpy arrays out, a filter and query weights in,
batches on native threads.

Every answer is held to a plain-Python ranking of get_scores' numbers (or of
the weighted formula q·(idf·w) + s evaluated here from the tf and idf
properties), bit for bit, under the ranking's order; the private hook
`_get_topk` shows that MaxScore (or the direct scoring of a small filter)
answered where it should.
"""

import math
import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import quorvex
from conftest import MODEL_CLASSES, TOY
from test_strategies import FITS, corpora, fitted, prunable, queries, terms


def bits(values):
    return [struct.pack("<d", v) for v in values]


def ranking(scores, allowed, k):
    """The first k of the allowed documents: descending score, ascending
    index on ties (0.0 equal to -0.0), NaN last."""
    order = sorted(allowed, key=lambda i: (math.isnan(scores[i]), 0.0 if math.isnan(scores[i]) else -scores[i], i))
    return order[:k]


def weighted_scores(model, query, weights):
    """s = q·(idf[t]·tf[t][i]) + s over the query's tokens, in query order."""
    tf, idf = model.tf, model.idf
    scores = [0.0] * model.doc_n
    for token, q in zip(query, weights):
        if token not in tf:
            continue
        column, term_idf = tf[token], idf.get(token, 0.0)
        for i in range(model.doc_n):
            scores[i] = q * (term_idf * column[i]) + scores[i]
    return scores


def check_row(scores_row, indices_row, reference_scores, allowed, k):
    expected = ranking(reference_scores, allowed, k)
    assert list(indices_row) == expected
    assert bits(scores_row) == bits([reference_scores[i] for i in expected])


# ---------------------------------------------------------------------------
# Without a filter or weights: get_topk's answer, as arrays


@pytest.mark.parametrize("cls", MODEL_CLASSES)
def test_search_gives_get_topk_answer_as_arrays(cls):
    model = getattr(quorvex, cls)(counts=True)
    model.set_model(TOY)
    qs = [["a", "c"], ["b"], ["zzz"], [], ["c", "c", "a"]]
    for k in (1, 2, 3):
        scores, indices = model.search(qs, k=k)
        assert scores.dtype == np.float64 and indices.dtype == np.int64
        assert scores.shape == indices.shape == (len(qs), k)
        expected_scores, expected_indices = model.get_topk(qs, n=k)
        assert indices.tolist() == expected_indices
        assert [bits(row) for row in scores.tolist()] == [bits(row) for row in expected_scores]
    # k beyond the documents: every document, k' = doc_n.
    scores, indices = model.search(qs, k=50)
    assert scores.shape == (len(qs), 3)
    assert indices.tolist() == model.get_topk(qs, n=3)[1]


def test_search_on_fields_and_default_k():
    model = quorvex.BM25F()
    model.set_model([[["a"], ["b"], ["c"]] * 5, [["a", "c"], ["c", "b"], ["b"]] * 5])
    scores, indices = model.search([["a"], ["b", "c"]])
    assert scores.shape == (2, 10)
    assert indices.tolist() == model.get_topk([["a"], ["b", "c"]], n=10)[1]


def test_search_of_no_queries_and_k_below_one():
    model = quorvex.BM25()
    model.set_model(TOY)
    scores, indices = model.search([], k=3)
    assert scores.shape == indices.shape == (0, 3)
    for k in (0, -1):
        with pytest.raises(ValueError, match="k must be at least 1"):
            model.search([["a"]], k=k)
    empty = quorvex.BM25()
    scores, indices = empty.search([["a"]], k=3)
    assert scores.shape == (1, 0)


# ---------------------------------------------------------------------------
# scores(): get_scores bit for bit


@pytest.mark.parametrize("cls", MODEL_CLASSES)
def test_scores_equal_get_scores_bit_for_bit(cls):
    model = getattr(quorvex, cls)()
    model.set_model(TOY + [["a", "d"], ["d", "d", "b"], []])
    qs = [["a", "c"], ["d", "a", "d"], ["nothing"], []]
    expected = model.get_scores(qs)
    for threads in (1, 2, 0):
        array = model.scores(qs, threads=threads)
        assert array.dtype == np.float64 and array.shape == (len(qs), model.doc_n)
        assert array.flags.c_contiguous and array.flags.writeable
        assert [bits(row) for row in array.tolist()] == [bits(row) for row in expected]
    assert model.scores([]).shape == (0, model.doc_n)


def test_scores_of_hand_written_weights_keep_nan_payloads_and_signs():
    model = quorvex.BM25()
    model.set_model(TOY)
    nan = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000123))[0]
    model.tf = {"a": [nan, -0.0, math.inf], "b": [1.0, -2.0, 0.0]}
    model.idf = {"a": 1.0}
    qs = [["a", "b"], ["b"]]
    assert [bits(row) for row in model.scores(qs).tolist()] == [bits(row) for row in model.get_scores(qs)]
    # "b" has weights but no idf: it counts with 0.0, stored as get_scores stores it.
    assert model.idf == {"a": 1.0, "b": 0.0}


@pytest.mark.parametrize("threads", [1, 2])
def test_ranking_a_term_without_idf_stores_its_zero_first(threads):
    # Queries are planned by the threads that rank them; one whose term has
    # weights but no idf sends the batch to be planned again, alone, with
    # 0.0 stored for it, as get_scores does.
    model = quorvex.BM25()
    model.set_model(TOY)
    model.tf = {"a": [3.0, 1.0, 2.0], "b": [1.0, 5.0, 0.0]}
    model.idf = {"a": 1.0}
    qs = [["a"]] * 40 + [["a", "b"]] + [["b"]] * 3
    scores, indices = model.search(qs, k=3, threads=threads)
    assert model.idf == {"a": 1.0, "b": 0.0}
    assert indices.tolist() == [[0, 2, 1]] * 41 + [[0, 1, 2]] * 3
    assert scores.tolist() == [[3.0, 2.0, 1.0]] * 41 + [[0.0, 0.0, 0.0]] * 3
    fresh = quorvex.BM25()
    fresh.set_model(TOY)
    fresh.tf = model.tf
    fresh.idf = {"a": 1.0}
    assert fresh.get_topk(qs, n=3) == (scores.tolist(), indices.tolist())
    assert fresh.idf == {"a": 1.0, "b": 0.0}


# ---------------------------------------------------------------------------
# Filters


@pytest.mark.parametrize("cls", list(FITS))
@given(data=st.data(), corpus=corpora, qs=queries)
def test_filtered_search_ranks_only_allowed_documents(cls, data, corpus, qs):
    params = data.draw(st.sampled_from(FITS[cls]), label="params")
    model = fitted(cls, corpus, params)
    doc_n = model.doc_n
    if data.draw(st.booleans(), label="mask"):
        mask = data.draw(st.lists(st.booleans(), min_size=doc_n, max_size=doc_n), label="filter")
        allowed = [i for i in range(doc_n) if mask[i]]
        given_filter = np.array(mask, dtype=bool)
    else:
        listed = data.draw(st.lists(st.integers(0, doc_n - 1), max_size=doc_n), label="filter")
        allowed = sorted(set(listed))
        given_filter = np.array(listed, dtype=data.draw(st.sampled_from(["int64", "int32", "uint16"])))
    k = data.draw(st.integers(1, doc_n + 2), label="k")
    rows = model.get_scores(qs)
    scores, indices = model.search(qs, k=k, filter=given_filter)
    assert scores.shape == (len(qs), min(k, len(allowed)))
    for row_scores, row_indices, exact in zip(scores.tolist(), indices.tolist(), rows):
        check_row(row_scores, row_indices, exact, allowed, k)
    n = min(k, len(allowed))
    answers = {s: model._get_topk(qs, n, s, filter=given_filter) for s in ("exhaustive", "maxscore", "direct")}
    for i, (query, exact) in enumerate(zip(qs, rows)):
        for strategy, answer in answers.items():
            check_row(answer[i]["scores"], answer[i]["indices"], exact, allowed, n)
        # Pruning stays on under a filter: MaxScore answers whenever n allowed
        # documents score above 0.0 and its bounds are sound.
        positive = sum(1 for d in allowed if exact[d] > 0.0)
        if n >= 1 and positive >= n and prunable(model, query):
            assert answers["maxscore"][i]["strategy"] == "maxscore", (query, n)
        if any(token in model.tf for token in query):
            assert answers["direct"][i]["strategy"] == "direct"


def test_filter_never_leaks_into_the_tails():
    """More k than allowed documents: the zero-score tail (ordered by index)
    and the negative and NaN tails come from the filter alone."""
    model = quorvex.TFIDF()
    # "x" is in every document: its idf ln(N) − ln(N + 1) is negative.
    corpus = [["x", "y"], ["x"], ["x", "z"], ["x"], ["x", "y", "y"], ["w"]]
    corpus = [doc if "w" not in doc else ["x", "w"] for doc in corpus]
    model.set_model(corpus)
    allowed = [1, 3, 4]
    for weights in (None, [[1.0, 1.0]], [[-1.0, 2.0]], [[math.nan, 1.0]]):
        scores, indices = model.search([["y", "x"]], k=10, filter=np.array(allowed), weights=weights)
        assert sorted(indices[0].tolist()) == allowed
        exact = weighted_scores(model, ["y", "x"], weights[0] if weights else [1.0, 1.0])
        check_row(scores[0].tolist(), indices[0].tolist(), exact, allowed, 10)
    # A query of no known term: every allowed document scores 0.0, by index.
    scores, indices = model.search([["nothing"]], k=10, filter=[4, 1])
    assert indices.tolist() == [[1, 4]] and scores.tolist() == [[0.0, 0.0]]


def test_a_filter_of_few_documents_is_ranked_directly():
    corpus = [["common"] + (["rare"] if i % 7 == 0 else []) for i in range(2000)]
    model = fitted("BM25", corpus, {})
    allowed = np.array([7, 14, 15, 1999])
    (report,) = model._get_topk([["common", "rare"]], 3, filter=allowed)
    assert report["strategy"] == "direct"
    exact = model.get_scores([["common", "rare"]])[0]
    check_row(report["scores"], report["indices"], exact, [7, 14, 15, 1999], 3)


BAD_FILTERS = [
    (np.ones((3, 1), dtype=bool), "one-dimensional"),
    (np.ones(2, dtype=bool), "one value per document"),
    (np.ones(4, dtype=bool), "one value per document"),
    (np.array([0.0, 1.0]), "booleans .* or integers"),
    (np.array(["a"]), "booleans .* or integers"),
    (np.array([0, 3]), "document index 3 is out of range"),
    (np.array([-1]), "document index -1 is out of range"),
    ([[0], [1]], "one-dimensional"),
    (7, "one-dimensional"),
]


@pytest.mark.parametrize("bad, message", BAD_FILTERS)
def test_bad_filters_are_refused(bad, message):
    model = quorvex.BM25()
    model.set_model(TOY)
    with pytest.raises(ValueError, match=message):
        model.search([["a"]], k=2, filter=bad)


def test_empty_filters_rank_nothing():
    model = quorvex.BM25()
    model.set_model(TOY)
    for empty in ([], np.zeros(3, dtype=bool), np.array([], dtype=np.int64)):
        scores, indices = model.search([["a"], ["b"]], k=2, filter=empty)
        assert scores.shape == indices.shape == (2, 0)


# ---------------------------------------------------------------------------
# Query weights

finite_weights = st.floats(0.0, 8.0)
any_weights = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from([-0.0, -1.5, 1.0, 0.0])


@pytest.mark.parametrize("cls", list(FITS))
@given(data=st.data(), corpus=corpora, qs=queries, signed=st.booleans())
def test_weighted_search_against_the_formula(cls, data, corpus, qs, signed):
    model = fitted(cls, corpus, data.draw(st.sampled_from(FITS[cls]), label="params"))
    weights = [data.draw(st.lists(any_weights if signed else finite_weights, min_size=len(q), max_size=len(q)),
                         label="weights") for q in qs]
    k = data.draw(st.integers(1, model.doc_n), label="k")
    scores, indices = model.search(qs, k=k, weights=weights)
    exact = [weighted_scores(model, q, w) for q, w in zip(qs, weights)]
    for i in range(len(qs)):
        check_row(scores[i].tolist(), indices[i].tolist(), exact[i], range(model.doc_n), k)
    pruned = model._get_topk(qs, k, "maxscore", weights=weights)
    for i, query in enumerate(qs):
        check_row(pruned[i]["scores"], pruned[i]["indices"], exact[i], range(model.doc_n), k)
        positive = sum(1 for s in exact[i] if s > 0.0)
        if not signed and positive >= k and prunable(model, query):
            assert pruned[i]["strategy"] == "maxscore", (query, weights[i])


@pytest.mark.parametrize("cls", MODEL_CLASSES + ["BM25F"])
def test_weights_of_one_give_get_topk_bit_for_bit(cls):
    model = getattr(quorvex, cls)(counts=True)
    if cls == "BM25F":
        model.set_model([[["a"], ["b"], ["c"], ["a"]], [["a", "c"], ["c", "c", "b"], ["b"], []]])
    else:
        model.set_model(TOY + [["a", "a", "a", "b"], []])
    qs = [["a", "c"], ["c", "c", "b"], ["zzz", "a"]]
    ones = [[1.0] * len(q) for q in qs]
    expected_scores, expected_indices = model.get_topk(qs, n=model.doc_n)
    scores, indices = model.search(qs, k=model.doc_n, weights=ones)
    assert indices.tolist() == expected_indices
    assert [bits(r) for r in scores.tolist()] == [bits(r) for r in expected_scores]


def test_weights_scale_each_token_in_place():
    model = quorvex.BM25()
    model.set_model(TOY)
    scores, _ = model.search([["a", "a"]], k=1, weights=np.array([[0.5, 2.0]]))
    single = model.get_scores([["a"]])[0][0]
    assert scores[0, 0] == 2.0 * single + (0.5 * single + 0.0)


BAD_WEIGHTS = [
    ([[1.0]], "one row of weights per query"),
    ([[1.0], [1.0, 2.0], [3.0]], "one row of weights per query"),
    ([[1.0, 2.0], [1.0, 2.0]], "query 0 has 1 tokens"),
    ([[[1.0]], [1.0, 2.0]], "query 0 has 1 tokens"),
]


@pytest.mark.parametrize("bad, message", BAD_WEIGHTS)
def test_bad_weights_are_refused(bad, message):
    model = quorvex.BM25()
    model.set_model(TOY)
    with pytest.raises(ValueError, match=message):
        model.search([["a"], ["b", "c"]], k=2, weights=bad)
    with pytest.raises((ValueError, TypeError)):
        model.search([["a"]], k=2, weights=[["heavy"]])


# ---------------------------------------------------------------------------
# Threads


@given(corpus=corpora, qs=st.lists(st.lists(terms, min_size=1, max_size=4), min_size=1, max_size=30),
       threads=st.sampled_from([0, 2, 3, 7]), k=st.integers(1, 5))
def test_threads_give_the_one_thread_answer(corpus, qs, threads, k):
    model = fitted("BM25", corpus, {})
    filt = np.arange(0, model.doc_n, 2)
    one = model.search(qs, k=k, filter=filt)
    many = model.search(qs, k=k, filter=filt, threads=threads)
    assert np.array_equal(one[1], many[1]) and bits(one[0].ravel()) == bits(many[0].ravel())
    assert np.array_equal(model.scores(qs), model.scores(qs, threads=threads))


@pytest.mark.parametrize("counts", [False, True])
def test_scores_of_a_large_collection_against_the_formula(counts):
    """More documents than one tile of scoring (scores are summed a range of
    documents at a time): every score as the formula gives it from the tf and
    idf properties, bit for bit."""
    import random
    rng = random.Random(11)
    words = [f"w{i}" for i in range(40)]
    corpus = [[rng.choice(words[: 1 + rng.randrange(40)]) for _ in range(rng.randrange(1, 9))] for _ in range(40000)]
    model = quorvex.BM25(counts=counts)
    model.set_model(corpus)
    qs = [["w0", "w3", "w0"], ["w1", "w39", "w7", "nothing"]]
    expected = [weighted_scores(model, q, [1.0] * len(q)) for q in qs]
    for threads in (1, 2):
        assert [bits(row) for row in model.scores(qs, threads=threads).tolist()] == [bits(row) for row in expected]
    assert [bits(row) for row in model.get_scores(qs)] == [bits(row) for row in expected]
    scores, _ = model.search(qs, k=5, weights=[[1.0, 2.0, 0.5], [1.0, 1.0, 3.0, 1.0]])
    weighted = weighted_scores(model, qs[0], [1.0, 2.0, 0.5])
    assert bits(scores[0].tolist()) == bits(sorted(weighted, reverse=True)[:5])


def test_a_query_weights_nan_meeting_one_the_formula_makes_keeps_the_formulas():
    """t2's weight (inf) times the 0.0 of a document lacking it makes a NaN of
    its own, which meets the NaN t1's weight put there: of two NaNs, the sum
    takes the one the formula's left operand gives (as `a + b` does in
    Python), whichever way the native loop adds."""
    model = quorvex.BM11()
    model.set_model([["t1"], ["t2"]])
    qs = [["t1", "t2"]]
    weights = [[math.nan, math.inf]]
    exact = weighted_scores(model, qs[0], weights[0])
    assert bits(exact)[0] != bits([math.nan])[0]  # the two NaNs differ
    scores, indices = model.search(qs, k=2, weights=weights)
    check_row(scores[0].tolist(), indices[0].tolist(), exact, range(2), 2)
    answer = model._get_topk(qs, 2, "exhaustive", weights=weights)[0]
    check_row(answer["scores"], answer["indices"], exact, range(2), 2)


def test_scores_of_a_batch_with_pages_of_its_own_equal_each_querys_row():
    """A batch whose matrix is large enough to be mapped apart from the heap
    (more than 32 MiB: the system's zeroed pages, not zeroed again) scores
    every row as the query alone does, whose small matrix comes from the
    heap and is zeroed first; one-term queries and terms absent from the
    collection among them."""
    import random
    rng = random.Random(5)
    words = [f"w{i}" for i in range(30)]
    corpus = [[rng.choice(words) for _ in range(rng.randrange(1, 6))] for _ in range(40000)]
    model = quorvex.BM25(counts=True)
    model.set_model(corpus)
    qs = [[rng.choice(words + ["absent"]) for _ in range(1 + i % 4)] for i in range(120)]
    batch = model.scores(qs, threads=2)
    assert batch.nbytes > 32 << 20
    for q, row in zip(qs, batch):
        assert bits(row.tolist()) == bits(model.scores([q])[0].tolist())
