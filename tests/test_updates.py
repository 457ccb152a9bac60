"""add_documents and remove_documents leave a model exactly as set_model on
the resulting corpus leaves it: every property, score and ranking, and the
bytes of its index file whenever its terms are in the fit's order."""

import os
import tempfile

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorvex
from conftest import BASE_PROPERTIES, OWN_PROPERTIES
from test_properties import same

WORDS = [f"w{i}" for i in range(12)] + ["", "é"]
QUERIES = [["w0"], ["w1", "w2", "w1"], ["é", "w11", "zz"], [], ["w3", "w4", "w5", "w6", ""]]

# Each class with parameters other than its defaults: an update must weigh
# with the object's own.
MODELS = [
    ("TFIDF", {}),
    ("BM25", {"k": 1.2, "b": 0.6}),
    ("BM11", {"k": 0.9}),
    ("BM15", {"k": 2.5}),
    ("BM25L", {"delta": 0.4}),
    ("BM25Plus", {"k": 2.0, "b": 0.3, "delta": 0.7}),
    ("BM25T", {"k": 1.3, "eps": 0.01, "max_iter": 30}),
    ("BM25F", {"k": 1.1, "b": [0.5, 0.9], "w": [2.0, 1.0]}),
]


def fit(cls, params, counts, documents):
    """set_model on documents (for BM25F, each a [title, body] pair)."""
    model = getattr(quorvex, cls)(counts=counts)
    if cls == "BM25F":
        model.set_model([[d[0] for d in documents], [d[1] for d in documents]], **params)
    else:
        model.set_model(documents, **params)
    return model


def index_bytes(model):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.idx")
        model.save_index(path)
        with open(path, "rb") as f:
            return f.read()


def snapshot(model, cls):
    """Every property, and every way of scoring and ranking QUERIES."""
    state = {name: getattr(model, name) for name in BASE_PROPERTIES + OWN_PROPERTIES[cls]}
    state["get_scores"] = model.get_scores(QUERIES)
    for n in sorted({0, min(2, model.doc_n), model.doc_n}):
        state[f"get_topk {n}"] = model.get_topk(QUERIES, n)
    scores, indices = model.search(QUERIES, 3)
    state["search"] = (scores.tolist(), indices.tolist())
    state["scores"] = model.scores(QUERIES).tolist()
    return state


def assert_as_refit(model, cls, params, counts, documents, order_must_match):
    refit = fit(cls, params, counts, documents)
    got, want = snapshot(model, cls), snapshot(refit, cls)
    for name in want:
        assert same(got[name], want[name]), f"{name}: {got[name]!r} != {want[name]!r}"
    # The term order shows in the order of every table's keys; the index
    # file holds it, and is the refit's whenever the order is.
    if order_must_match:
        assert list(model.idf) == list(refit.idf)
    if list(model.idf) == list(refit.idf):
        assert index_bytes(model) == index_bytes(refit)


tokens = st.lists(st.sampled_from(WORDS), max_size=7)


def documents_of(cls):
    return st.lists(st.tuples(tokens, tokens).map(list) if cls == "BM25F" else tokens, max_size=4)


def changes_of(cls):
    # A removal's indices are drawn large and taken modulo the documents then held.
    removal = st.tuples(st.just("remove"), st.lists(st.integers(0, 1 << 20), max_size=4))
    return st.lists(st.one_of(st.tuples(st.just("add"), documents_of(cls)), removal), max_size=4)


def changed(model, kind, argument, documents):
    """One drawn change made to the model: the documents after it (a
    removal's indices taken modulo the documents held)."""
    if kind == "add":
        model.add_documents(argument)
        return documents + argument
    gone = sorted({i % len(documents) for i in argument}) if documents else []
    model.remove_documents(gone)
    return [d for i, d in enumerate(documents) if i not in set(gone)]


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("cls,params", MODELS, ids=[m[0] for m in MODELS])
@settings(max_examples=12)
@given(data=st.data())
def test_any_sequence_of_changes_equals_a_refit(cls, params, counts, data):
    documents = data.draw(st.lists(st.tuples(tokens, tokens).map(list) if cls == "BM25F" else tokens,
                                   max_size=8), label="corpus")
    changes = data.draw(changes_of(cls), label="changes")
    model = fit(cls, params, counts, documents)
    only_added = True
    for kind, argument in changes:
        after = changed(model, kind, argument, documents)
        only_added = only_added and (kind == "add" or len(after) == len(documents))
        documents = after
        assert model.doc_n == len(documents)
    # Additions never reorder terms: the file is then the refit's too.
    assert_as_refit(model, cls, params, counts, documents, order_must_match=only_added)


# A removal that moves a term's first occurrence into a document holding
# other first occurrences: the term is put before them, which the refit
# does when it occurs first there and not otherwise (positions inside a
# document are not kept). Values are the refit's either way.
MOVED = [
    ([["p", "q"], ["q", "a"]], ["q", "a"], True),
    ([["p", "q"], ["a", "q"]], ["q", "a"], False),
    ([["p", "q"], ["a"], ["q"]], ["a", "q"], True),
]


@pytest.mark.parametrize("corpus,order,refit_order", MOVED)
def test_a_moved_first_occurrence_goes_before_the_documents_own(corpus, order, refit_order):
    model = fit("BM25", {}, False, corpus)
    model.remove_documents([0])
    assert list(model.idf) == order
    assert (list(fit("BM25", {}, False, corpus[1:]).idf) == order) == refit_order
    assert_as_refit(model, "BM25", {}, False, corpus[1:], order_must_match=refit_order)


def test_indices_are_taken_as_del_takes_them():
    corpus = [[f"w{i}"] * (i + 1) for i in range(8)]
    model = fit("BM25", {}, True, corpus)
    # Negative indices count from the end; any iterable of integers serves.
    model.remove_documents((np.int64(-1), 0, True))  # True is 1, as in a list
    assert model.get_topk([["w3"]], 1)[1] == [[1]]
    model.remove_documents(range(2, 4))
    model.remove_documents([])
    assert_as_refit(model, "BM25", {}, True, [corpus[2], corpus[3], corpus[6]], order_must_match=False)


def build(cls):
    documents = [["a", "b", "a"], ["b", "c"], ["c", ""]]
    return fit(cls, dict(MODELS)[cls], False, [[d, d[:1]] for d in documents] if cls == "BM25F" else documents)


# Refused changes, and the exception each raises.
REFUSED = [
    ("remove_documents", [3], IndexError),
    ("remove_documents", [-4], IndexError),
    ("remove_documents", [1 << 70], IndexError),
    ("remove_documents", [1, 1], ValueError),
    ("remove_documents", [0, -3], ValueError),  # the same document twice
    ("remove_documents", [0.0], TypeError),
    ("remove_documents", ["0"], TypeError),
    ("remove_documents", 0, TypeError),
    ("add_documents", [["a", 1]], TypeError),
    ("add_documents", "ab", TypeError),
]


@pytest.mark.parametrize("cls", [m[0] for m in MODELS])
@pytest.mark.parametrize("method,argument,error", REFUSED)
def test_a_refused_change_leaves_the_object_as_it_was(cls, method, argument, error):
    model = build(cls)
    before, saved = snapshot(model, cls), index_bytes(model)
    if cls == "BM25F" and method == "add_documents" and argument != "ab":
        argument = [[doc, []] for doc in argument]
    with pytest.raises(error):
        getattr(model, method)(argument)
    assert same(snapshot(model, cls), before)
    assert index_bytes(model) == saved


BROKEN = [
    ("BM25", lambda m: setattr(m, "dl", [3, 2])),
    ("BM25", lambda m: setattr(m, "doc_n", 5)),
    ("TFIDF", lambda m: setattr(m, "freq", [{"a": 1}])),
    ("BM25F", lambda m: setattr(m, "field_dl", [[1, 1, 1]])),
]


@pytest.mark.parametrize("cls,breaks", BROKEN)
@pytest.mark.parametrize("method,argument", [("add_documents", [["a"]]), ("remove_documents", [0])])
def test_counts_that_are_not_the_collections_are_refused(cls, breaks, method, argument):
    model = build(cls)
    breaks(model)
    # Such tables cannot always be queried: their properties are compared.
    names = BASE_PROPERTIES + OWN_PROPERTIES[cls]
    before = [getattr(model, name) for name in names]
    if cls == "BM25F" and method == "add_documents":
        argument = [[["a"], ["b"]]]
    with pytest.raises(ValueError, match="added or removed only where"):
        getattr(model, method)(argument)
    assert same([getattr(model, name) for name in names], before)


def test_bm25f_takes_documents_of_its_fields():
    model = build("BM25F")
    before = snapshot(model, "BM25F")
    with pytest.raises(ValueError, match="Document 1 has 3 fields, the model 2"):
        model.add_documents([[["a"], []], [["a"], [], []]])
    assert same(snapshot(model, "BM25F"), before)
    # A term only in bodies so far first occurs in a title: the refit's order.
    model.add_documents([[["new", "c"], ["a"]]])
    documents = [[d, d[:1]] for d in [["a", "b", "a"], ["b", "c"], ["c", ""]]] + [[["new", "c"], ["a"]]]
    assert_as_refit(model, "BM25F", dict(MODELS)["BM25F"], False, documents, order_must_match=True)


def test_parameters_written_since_the_fit_are_the_refits():
    documents = [[d, d[:1]] for d in [["a", "b", "a"], ["b", "c"], ["c", ""]]]
    model = build("BM25F")
    model.k = 0.8
    model.b = [0.2, 0.4, 0.6]  # cut to the two fields, as set_model cuts it
    model.add_documents([[["c"], ["d"]]])
    documents.append([["c"], ["d"]])
    assert_as_refit(model, "BM25F", {"k": 0.8, "b": [0.2, 0.4, 0.6], "w": [2.0, 1.0]}, False, documents,
                    order_must_match=True)


def test_an_empty_model_grows_as_a_fit(tmp_path):
    model = quorvex.BM25()
    model.set_model([], k=1.0, b=0.5)
    model.add_documents([["x", "y"], ["y"]])
    assert_as_refit(model, "BM25", {"k": 1.0, "b": 0.5}, False, [["x", "y"], ["y"]], order_must_match=True)
    model.remove_documents([0, 1])
    assert_as_refit(model, "BM25", {"k": 1.0, "b": 0.5}, False, [], order_must_match=True)


@pytest.mark.parametrize("cls", ["BM25", "BM25T", "BM25F"])
def test_a_mapped_object_changes_copies_and_never_its_file(tmp_path, cls):
    documents = [[f"w{(i * 7 + j) % 13}" for j in range(i % 5 + 1)] for i in range(300)]
    if cls == "BM25F":
        documents = [[d, d[:2]] for d in documents]
    params = dict(MODELS)[cls]
    path = str(tmp_path / "model.idx")
    fit(cls, params, True, documents).save_index(path)
    with open(path, "rb") as f:
        on_disk = f.read()
    mapped = getattr(quorvex, cls)(counts=True)
    mapped.load_index(path, mmap=True)
    other = getattr(quorvex, cls)(counts=True)
    other.load_index(path, mmap=True)
    mapped.add_documents(documents[:40])
    mapped.remove_documents(list(range(0, 340, 3)))
    result = [d for i, d in enumerate(documents + documents[:40]) if i % 3 != 0]
    assert_as_refit(mapped, cls, params, True, result, order_must_match=False)
    with open(path, "rb") as f:
        assert f.read() == on_disk
    assert_as_refit(other, cls, params, True, documents, order_must_match=True)


def test_threads_querying_meanwhile_see_the_collection_before_or_after():
    import threading

    documents = [[f"w{i % 9}", f"w{i % 4}"] for i in range(2000)]
    model = fit("BM25", {}, False, documents)
    before = model.get_scores(QUERIES)
    after_model = fit("BM25", {}, False, documents[:1000] + documents[1100:] + documents[:50])
    after = after_model.get_scores(QUERIES)
    seen, stop = [], threading.Event()

    def query():
        while not stop.is_set():
            seen.append(model.get_scores(QUERIES))

    workers = [threading.Thread(target=query) for _ in range(2)]
    for w in workers:
        w.start()
    model.remove_documents(range(1000, 1100))
    model.add_documents(documents[:50])
    stop.set()
    for w in workers:
        w.join()
    middle = fit("BM25", {}, False, documents[:1000] + documents[1100:]).get_scores(QUERIES)
    assert seen and all(same(s, before) or same(s, middle) or same(s, after) for s in seen)
    assert same(model.get_scores(QUERIES), after)


def zipf_documents(rng, count, vocabulary=400):
    """Documents of 1 to 60 tokens drawn from a Zipf-like law: the common
    terms' lists run over many blocks, and some hold enough of the documents
    for a position index; a few tokens repeat 16 times or more."""
    words = [f"z{i}" for i in range(vocabulary)]
    weights = [1.0 / (i + 1) for i in range(vocabulary)]
    docs = [rng.choices(words, weights, k=rng.randint(1, 60)) for _ in range(count)]
    for d in rng.sample(range(count), count // 50):
        docs[d] = docs[d] + [words[rng.randrange(5)]] * rng.randint(16, 40)
    return docs


IN_PLACE = [m for m in MODELS if m[0] not in ("BM25T", "BM25F")]


def assert_ranks_and_tables_as_refit(model, refit, cls, queries):
    """Pruned and automatic rankings of `queries` as the refit's exhaustive
    ones (MaxScore answering where the model prunes at all: BM25L and
    BM25Plus weigh documents lacking a term), and every table and score."""
    def ranked(answers):
        return [(a["scores"], a["indices"]) for a in answers]

    for n in (1, 10, 50):
        want = ranked(refit._get_topk(queries, n, "exhaustive"))
        pruned = model._get_topk(queries, n, "maxscore")
        assert same(ranked(pruned), want)
        assert any(a["strategy"] == "maxscore" for a in pruned) == (cls not in ("BM25L", "BM25Plus"))
        scores, indices = model.get_topk(queries, n)
        assert same(list(zip(scores, indices)), want)
    got, want = snapshot(model, cls), snapshot(refit, cls)
    for name in ("dl", "avgdl", "doc_n", "df", "idf", "freq", "get_scores"):
        assert same(got[name], want[name]), name
    assert same(model.get_scores(queries), refit.get_scores(queries))


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("cls,params", IN_PLACE, ids=[m[0] for m in IN_PLACE])
def test_additions_in_place_to_a_large_fit_equal_a_refit(cls, params, counts):
    """Additions to a fit of thousands of documents change its tables in
    place (the bounds then scaled, not weighed again): whole and short last
    blocks, terms new to the model, new lengths, position indexes that grow
    and lists that come to need one. Pruned rankings, every property and
    the index file stay the refit's."""
    import random

    rng = random.Random(7)
    # Over 65,535 postings from the start: no table of offsets widens (a
    # change that would widen one copies the tables instead).
    documents = zipf_documents(rng, 4000)
    model = fit(cls, params, counts, documents)
    queries = [rng.sample(documents[rng.randrange(len(documents))], 1) + [f"z{rng.randrange(400)}"]
               for _ in range(60)] + [["z0", "z1", "z2"], ["z399", "new0"], ["new1"]]
    for step, size in enumerate([1, 200, 700, 3]):
        added = zipf_documents(rng, size)
        if step == 1:
            added += [["new0"] * 3 + [f"new{i}" for i in range(1, 200)], ["z5"] * 500]
        if step == 2:
            # Long documents: the mean length, and with it most weights, grow
            # well past what the fit's bounds cover unscaled.
            added = [d * 6 for d in added]
        model.add_documents(added)
        documents += added
        # Weights that the mean length moves: the kept bounds were scaled
        # (TF-IDF's and BM15's weights do not depend on it).
        assert (model._bound_scale != 1.0) == (cls not in ("TFIDF", "BM15"))
    refit = fit(cls, params, counts, documents)
    assert refit._bound_scale == 1.0
    assert_ranks_and_tables_as_refit(model, refit, cls, queries)
    assert list(model.idf) == list(refit.idf)
    assert index_bytes(model) == index_bytes(refit)


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("cls,params", IN_PLACE, ids=[m[0] for m in IN_PLACE])
def test_removals_in_place_from_a_large_fit_equal_a_refit(cls, params, counts):
    """Removals from a fit of thousands of documents rewrite its tables in
    place: lists cut into blocks anew, terms that go, terms whose first
    occurrence moves (the first documents removed), position indexes that
    lose documents or that lists come to need, and a first list whose joined
    gaps need wider blocks than before. Pruned rankings, every property, and
    the index file whenever the term order is the refit's, stay the refit's."""
    import random

    rng = random.Random(11)
    # "even" is in every second document: a document of it removed joins two
    # gaps of 1 into one of 3, and its blocks grow.
    documents = [d + (["even"] if i % 2 == 0 else []) for i, d in enumerate(zipf_documents(rng, 6000))]
    documents[0] = ["even", "first0", "first1"] + documents[0]
    model = fit(cls, params, counts, documents)
    queries = [rng.sample(documents[rng.randrange(len(documents))], 1) + [f"z{rng.randrange(400)}"]
               for _ in range(60)] + [["z0", "z1", "even"], ["first1"], ["z300", "z399"]]
    removals = [[2, 3], sorted(rng.sample(range(5998), 300)), list(range(100, 1100)), [0, 5, 7]]
    for step, gone in enumerate(removals):
        model.remove_documents(gone)
        kept = set(range(len(documents))) - set(gone)
        documents = [d for i, d in enumerate(documents) if i in kept]
        if step == 1:
            added = zipf_documents(rng, 50)
            model.add_documents(added)
            documents += added
        assert (model._bound_scale != 1.0) == (cls not in ("TFIDF", "BM15"))
    refit = fit(cls, params, counts, documents)
    assert_ranks_and_tables_as_refit(model, refit, cls, queries)
    if list(model.idf) == list(refit.idf):
        assert index_bytes(model) == index_bytes(refit)
    # A model whose term order is the refit's saves the refit's bytes.
    fresh = fit(cls, params, counts, documents)
    fresh.remove_documents(list(range(3000, 3100)))
    expected = fit(cls, params, counts, documents[:3000] + documents[3100:])
    assert list(fresh.idf) == list(expected.idf)
    assert index_bytes(fresh) == index_bytes(expected)


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
def test_removals_in_place_from_a_fit_of_many_terms_equal_a_refit(counts):
    """A fit of over 131,072 terms, most of them in one or two documents:
    removals plan its bytes by the blocks' old sizes where postings stay
    (its terms too many to measure each exactly), and still give the refit's
    rankings, tables and, whenever the term order is the refit's, file."""
    import random

    rng = random.Random(3)
    common = [f"z{i}" for i in range(300)]
    documents = [[f"u{i}", f"p{i // 2}"] + rng.choices(common, k=rng.randint(0, 6)) + ["r"] * rng.randint(0, 2)
                 for i in range(140_000)]
    original = documents
    model = fit("BM25", {}, counts, documents)
    queries = [["u0", "p0"], ["p1", "z3"], ["z0", "z1", "r"], ["u7", "u70000", "p35000"], ["z299", "p69999"]]
    removals = [[0, 1, 2], sorted(rng.sample(range(139_997), 700)), list(range(50_000, 50_300))]
    for gone in removals:
        model.remove_documents(gone)
        kept = set(range(len(documents))) - set(gone)
        documents = [d for i, d in enumerate(documents) if i in kept]
        assert model._bound_scale != 1.0  # in place: a refit aside starts from 1.0
    refit = fit("BM25", {}, counts, documents)
    # (Not every table: a dense `freq` of this size would not fit in memory.)
    for n in (1, 10):
        assert same(model._get_topk(queries, n, "maxscore"), refit._get_topk(queries, n, "maxscore"))
        assert same(model.get_topk(queries, n), refit.get_topk(queries, n))
    for name in ("dl", "avgdl", "doc_n", "df", "idf"):
        assert same(getattr(model, name), getattr(refit, name)), name
    assert same(model.get_scores(queries), refit.get_scores(queries))
    if list(model.idf) == list(refit.idf):
        assert index_bytes(model) == index_bytes(refit)
    # Whole pairs removed: no term's first occurrence moves, and the order
    # is the refit's.
    fresh = fit("BM25", {}, counts, original)
    fresh.remove_documents(list(range(70_000, 70_700)))
    assert fresh._bound_scale != 1.0
    expected = fit("BM25", {}, counts, original[:70_000] + original[70_700:])
    assert list(fresh.idf) == list(expected.idf)
    assert index_bytes(fresh) == index_bytes(expected)


def test_additions_past_the_room_a_fit_left_stay_in_place():
    """A fit's large tables have room to grow by an eighth where they lie;
    additions that take more move their pages (not a copy of the
    collection) and go on in place, the bounds still scaled, never fitted
    anew, and the result is still the refit's."""
    import random

    rng = random.Random(5)
    # Postings of over 256 KiB: pages of their own (smaller tables are
    # vectors, which grow as vectors do).
    documents = zipf_documents(rng, 16000)
    model = fit("BM25", {}, False, documents)
    for _ in range(6):
        added = zipf_documents(rng, 800)
        model.add_documents(added)
        documents += added
        assert model._bound_scale != 1.0  # a refit aside would start from 1.0
    refit = fit("BM25", {}, False, documents)
    assert index_bytes(model) == index_bytes(refit)
    queries = [["z0", "z7"], ["z30", "z301", "z2"]]
    assert same(model.get_topk(queries, 10), refit.get_topk(queries, 10))


def queried(model, cls):
    """Every way of querying QUERIES: scores, rankings of every width, and
    search under a filter (a mask, then indices) and token weights; nothing
    that reads a table."""
    n = model.doc_n
    state = {"get_scores": model.get_scores(QUERIES), "scores": model.scores(QUERIES).tolist()}
    for k in sorted({0, min(2, n), n}):
        state[f"get_topk {k}"] = model.get_topk(QUERIES, k)
        for strategy in ("exhaustive", "maxscore", "direct"):
            state[f"{strategy} {k}"] = [(a["scores"], a["indices"]) for a in model._get_topk(QUERIES, k, strategy)]
    if n > 0:
        weights = [[0.5 * (j + 1) - 1.0 for j in range(len(q))] for q in QUERIES]
        for name, allowed in (("mask", np.arange(n) % 2 == 0), ("indices", np.arange(n - 1, -1, -3))):
            scores, indices = model.search(QUERIES, 3, filter=allowed, weights=weights)
            state[f"search {name}"] = (scores.tolist(), indices.tolist())
    return state


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("cls,params", MODELS, ids=[m[0] for m in MODELS])
@settings(max_examples=12)
@given(data=st.data())
def test_queries_between_changes_answer_as_a_refit(cls, params, counts, data):
    """Documents removed stay in the tables, masked, until a table is read
    or changed: queries meanwhile answer, after any sequence of changes (a
    removal joining those pending, an addition settling them), as a refit of
    the collection then would; the first read settles them as a refit."""
    documents = data.draw(st.lists(st.tuples(tokens, tokens).map(list) if cls == "BM25F" else tokens,
                                   max_size=8), label="corpus")
    model = fit(cls, params, counts, documents)
    for kind, argument in data.draw(changes_of(cls), label="changes"):
        documents = changed(model, kind, argument, documents)
        got, want = queried(model, cls), queried(fit(cls, params, counts, documents), cls)
        for name in want:
            assert same(got[name], want[name]), f"{name}: {got[name]!r} != {want[name]!r}"
    assert_as_refit(model, cls, params, counts, documents, order_must_match=False)
    assert model._removals_pending == 0


@pytest.mark.parametrize("counts", [False, True], ids=["presence", "counts"])
@pytest.mark.parametrize("cls,params", IN_PLACE, ids=[m[0] for m in IN_PLACE])
def test_masked_removals_from_a_large_fit_rank_as_a_refit(cls, params, counts):
    """Removals from a fit of thousands of documents mask them, one joining
    the other, with no table rewritten (an addition grows the tables beneath
    the mask): pruned and filtered rankings skip the
    masked documents (among them the best of the queries before), terms left
    without a posting are unknown, and the
    documents are numbered as after the removal. The first read of a table
    then cuts them out in place, as removing them at once would."""
    import random

    rng = random.Random(5)
    documents = zipf_documents(rng, 6000)
    documents[10] = documents[10] + ["only10"] * 3
    model = fit(cls, params, counts, documents)
    queries = [rng.sample(documents[rng.randrange(len(documents))], 1) + [f"z{rng.randrange(400)}"]
               for _ in range(60)] + [["z0", "z1", "z2"], ["only10"], ["only10", "z7"], ["z399"]]
    # Documents the queries rank first: the masked ones would rank again.
    best = sorted({d for row in model.get_topk(queries, 3)[1] for d in row})
    # Fewer than an eighth of the documents in all: ranking goes as without
    # a filter, and passes over the masked ones only where they would enter.
    removals = [[10, 11], sorted(rng.sample(range(5998), 300)), best[::2], list(range(100, 400))]
    pending = 0
    for gone in removals:
        gone = sorted(set(gone) & set(range(len(documents))))
        model.remove_documents(gone)
        pending += len(gone)
        assert model._removals_pending == pending
        kept = set(range(len(documents))) - set(gone)
        documents = [d for i, d in enumerate(documents) if i in kept]
        assert model.doc_n == len(documents)
    # Documents added under the mask follow every document the tables hold:
    # the removed ones stay masked.
    added = zipf_documents(rng, 40)
    model.add_documents(added)
    documents += added
    assert model._removals_pending == pending and model.doc_n == len(documents)
    assert len(documents) * 8 >= 6000 * 7
    refit = fit(cls, params, counts, documents)
    allowed = np.arange(len(documents)) % 3 != 0
    for n in (1, 10, 50):
        assert same(model.search(queries, n, filter=allowed)[1].tolist(),
                    refit.search(queries, n, filter=allowed)[1].tolist())
    assert model._removals_pending == pending
    # Pruned rankings, then every table: the read settles, in place.
    assert_ranks_and_tables_as_refit(model, refit, cls, queries)
    assert model._removals_pending == 0
    assert (model._bound_scale != 1.0) == (cls not in ("TFIDF", "BM15"))
    if list(model.idf) == list(refit.idf):
        assert index_bytes(model) == index_bytes(refit)


def test_a_removal_pending_while_threads_query_and_read():
    """Threads querying while removals join a mask and another thread reads
    a table (settling them) see the collection before, between or after."""
    import threading

    documents = [[f"w{i % 9}", f"w{i % 4}", f"w{i % 13}"] for i in range(3000)]
    model = fit("BM25", {}, True, documents)
    first = documents[:1000] + documents[1100:]
    second = first[:200] + first[260:]
    states = [fit("BM25", {}, True, d).get_scores(QUERIES) for d in (documents, first, second)]
    seen, stop = [], threading.Event()

    def query():
        while not stop.is_set():
            seen.append(model.get_scores(QUERIES))

    def read():
        while not stop.is_set():
            model.idf

    workers = [threading.Thread(target=query) for _ in range(2)] + [threading.Thread(target=read)]
    for w in workers:
        w.start()
    model.remove_documents(range(1000, 1100))
    model.remove_documents(range(200, 260))
    stop.set()
    for w in workers:
        w.join()
    assert seen and all(any(same(s, state) for state in states) for s in seen)
    assert same(model.get_scores(QUERIES), states[2])


@pytest.mark.parametrize("first", ["get_topk", "scores", "search", "dl"])
def test_a_removal_left_without_its_mask_is_settled_before_anything_reads(first):
    """A removal whose cut failed, and its mask again, for memory, holds only
    its documents: the next query or read cuts them out first."""
    documents = [[f"w{i % 7}", f"w{i % 5}"] + [f"u{i}"] * (i % 3) for i in range(300)]
    model = fit("BM25", {}, True, documents)
    model.remove_documents([3, 50, 299])
    model._drop_mask()
    assert model._removals_pending == 3 and model.doc_n == 297
    queries = [["w1", "u50"], ["w4", "u7"]]
    getattr(model, first)(queries) if first != "dl" else model.dl
    assert model._removals_pending == 0
    refit = fit("BM25", {}, True, [d for i, d in enumerate(documents) if i not in (3, 50, 299)])
    assert same(model.get_topk(queries, 5), refit.get_topk(queries, 5))
    assert same(model.dl, refit.dl)


def test_a_parameter_reads_under_a_mask_and_a_write_settles_it_first():
    """Parameters read as they stand while a removal is pending; writing one
    cuts the removal out first, weighed with the parameters it was made
    under, as removing at once would have; later changes weigh with the new."""
    documents = [[f"w{i % 6}", f"w{i % 4}"] * (1 + i % 3) for i in range(40)]
    model = fit("BM25", {"k": 1.2, "b": 0.6}, False, documents)
    model.remove_documents([1, 4, 39])
    assert (model.k, model.b, model._removals_pending) == (1.2, 0.6, 3)
    model.k = 2.0
    assert model._removals_pending == 0
    remaining = [d for i, d in enumerate(documents) if i not in (1, 4, 39)]
    refit = fit("BM25", {"k": 1.2, "b": 0.6}, False, remaining)
    refit.k = 2.0
    assert same(model.get_scores(QUERIES), refit.get_scores(QUERIES))
    model.add_documents([["w1", "w5"]])
    later = fit("BM25", {"k": 2.0, "b": 0.6}, False, remaining + [["w1", "w5"]])
    assert same(model.get_scores(QUERIES), later.get_scores(QUERIES))
