"""Ranking strategies held against each other on small generated corpora.

get_topk answers either by MaxScore (dynamic pruning) or by an exhaustive pass,
and both must give the same answer bit for bit. The private hook `_get_topk`
forces a strategy and says which one answered, so these tests can see pruning
happen: on a corpus where it is sound, MaxScore must answer whenever at least n
documents score above 0.0, and on corpora built to let it skip lists, it must.
"""

import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

import quorvex
from test_properties import same

# Term "t<b>" for an integer of bit length b drawn uniformly from [1, 2**12]:
# t12 is in about half of the tokens, t11 a quarter, ... t1 rarely. Queries
# thus mix rare, high-idf terms with common ones, as real queries do.
terms = st.integers(1, 2**12).map(lambda i: f"t{i.bit_length()}")
corpora = st.lists(st.lists(terms, min_size=1, max_size=6), min_size=2, max_size=200)
queries = st.lists(st.lists(terms | st.just("absent"), min_size=1, max_size=5), min_size=1, max_size=4)

FITS = {
    "BM25": [{}, {"k": 0.5, "b": 1.0}, {"k": 3.0, "b": 0.0}],
    "BM11": [{}],
    "BM15": [{"k": 0.7}],
    "BM25T": [{}],
    "TFIDF": [{}],
}


def fitted(cls, corpus, params):
    model = getattr(quorvex, cls)()
    model.set_model(corpus, **params)
    return model


def prunable(model, query):
    """Whether MaxScore may rank the query: every contribution finite and not
    negative, and +0.0 for the documents a term's column does not list."""
    tf, idf = model.tf, model.idf
    for token in query:
        if token not in tf:
            continue
        weights, term_idf = tf[token], idf.get(token, 0.0)
        if not term_idf >= 0.0 or not all(0.0 <= w < math.inf for w in weights):
            return False
        common = max(set(weights), key=weights.count)
        if term_idf * common != 0.0 or not term_idf * max(weights) < math.inf:
            return False
    return True


def check_strategies(model, qs, n):
    exhaustive = model._get_topk(qs, n, "exhaustive")
    pruned = model._get_topk(qs, n, "maxscore")
    automatic = model._get_topk(qs, n)
    plain = model.get_topk(qs, n)
    assert same(plain, ([r["scores"] for r in exhaustive], [r["indices"] for r in exhaustive]))
    scores = model.get_scores(qs)
    for query, ex, pr, auto, row in zip(qs, exhaustive, pruned, automatic, scores):
        assert ex["strategy"] == "exhaustive"
        for answer in (pr, auto):
            assert same(answer["scores"], ex["scores"]), (query, answer, ex)
            assert answer["indices"] == ex["indices"], (query, answer, ex)
        positive = sum(1 for s in row if s > 0.0)
        if n >= 1 and positive >= n and prunable(model, query):
            assert pr["strategy"] == "maxscore", (query, n, pr)


@pytest.mark.parametrize("cls", list(FITS))
@given(data=st.data(), corpus=corpora, qs=queries)
def test_maxscore_answers_as_exhaustive(cls, data, corpus, qs):
    params = data.draw(st.sampled_from(FITS[cls]), label="params")
    model = fitted(cls, corpus, params)
    n = data.draw(st.integers(0, model.doc_n), label="n")
    check_strategies(model, qs, n)


@given(corpus=st.lists(st.lists(terms, min_size=1, max_size=4), min_size=2, max_size=40),
       title_weight=st.sampled_from([1.0, 3.0]), qs=queries)
def test_maxscore_answers_as_exhaustive_fields(corpus, title_weight, qs):
    # The first token of each document as its title, the rest as its body.
    fields = [[doc[:1] for doc in corpus], [doc[1:] for doc in corpus]]
    model = quorvex.BM25F()
    model.set_model(fields, w=[title_weight, 1.0])
    for n in sorted({1, 3, model.doc_n}):
        check_strategies(model, qs, min(n, model.doc_n))


@given(documents=st.integers(20, 300), rare_share=st.integers(4, 20), n=st.integers(1, 4),
       extra=st.lists(terms, max_size=3))
def test_maxscore_skips_a_list_it_cannot_need(documents, rare_share, n, extra):
    """A rare term held by at least n documents, and a term held by every
    document (its idf is tiny): once the rare term's documents are merged, no
    document can reach the best n by the common term alone, so its list is
    only probed for the candidates, never merged."""
    rare_docs = max(n, documents // rare_share)
    corpus = [["common"] + (["rare"] if i % (documents // rare_docs) == 0 else []) + extra[: i % 4]
              for i in range(documents)]
    model = fitted("BM25", corpus, {})
    query = [["common", "rare"]]
    (report,) = model._get_topk(query, n, "maxscore")
    assert report["strategy"] == "maxscore"
    assert report["lists"] == 2 and report["essential_lists"] == 1
    assert report["finalists"] < documents
    (exhaustive,) = model._get_topk(query, n, "exhaustive")
    assert same(report["scores"], exhaustive["scores"]) and report["indices"] == exhaustive["indices"]


def test_strategy_names_are_checked():
    model = fitted("BM25", [["a"], ["b"]], {})
    with pytest.raises(ValueError, match="strategy"):
        model._get_topk([["a"]], 1, "fastest")


@pytest.mark.parametrize("counts", [False, True])
def test_maxscore_answers_as_exhaustive_over_long_lists(counts):
    """Lists of thousands of documents, whose thresholds MaxScore seeds from
    more documents before a long list: documents of varied lengths and counts,
    so that ties are few and a threshold set too high would lose documents."""
    rng = __import__("random").Random(7)
    vocabulary = [f"w{i}" for i in range(400)]
    corpus = []
    for i in range(20_000):
        doc = ["common"] * rng.randint(1, 4) + rng.choices(vocabulary, k=rng.randint(0, 30))
        if i % 2 == 0:
            doc += ["half"] * rng.randint(1, 3)
        if i % 7 == 0:
            doc.append("seventh")
        corpus.append(doc)
    model = quorvex.BM25(counts=counts)
    model.set_model(corpus)
    qs = [["common", "half"], ["half", "w3", "seventh"], ["common", "w10", "w11", "half"], ["seventh", "common"]]
    for n in (1, 10, 40):
        exhaustive = model._get_topk(qs, n, "exhaustive")
        pruned = model._get_topk(qs, n, "maxscore")
        for ex, pr in zip(exhaustive, pruned):
            assert pr["strategy"] == "maxscore"
            assert same(pr["scores"], ex["scores"]) and pr["indices"] == ex["indices"]
