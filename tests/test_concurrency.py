"""Queries from several Python threads against a thread that changes the
object: every answer is one of the answers of a whole state the object was
in (no query sees half a change), and every change completes.

Queries run with the interpreter released under the object's lock, shared;
fits, loads, pickles' __setstate__ and property writes hold it alone.
"""

import pickle
import random
import threading

import numpy as np
import pytest

import quorvex

TEXTS_A = [f"alpha beta {'gamma ' * (i % 3)} doc{i % 7} delta" for i in range(60)]
TEXTS_B = [f"beta {'delta ' * (i % 4)} epsilon doc{i % 5}" for i in range(45)]
QUERIES = [["beta", "gamma"], ["delta", "doc3"], ["epsilon", "alpha", "beta"], ["doc1"]]


def answers(model):
    """What every query method answers in the object's current state."""
    scores, indices = model.search(QUERIES, k=4)
    # Documents that both states hold: the filter stays valid across changes.
    filtered = model.search(QUERIES, k=4, filter=np.arange(0, 45, 3), weights=[[2.0] * len(q) for q in QUERIES])
    return {
        "search": (scores.tobytes(), indices.tobytes()),
        "filtered": (filtered[0].tobytes(), filtered[1].tobytes()),
        "get_topk": repr(model.get_topk(QUERIES, n=3)),
        "scores": model.scores(QUERIES).tobytes(),
        "idf": repr(sorted(model.idf.items())),
    }


def test_queries_see_whole_states_while_another_thread_changes_the_object(tmp_path):
    analyzer = quorvex.Analyzer()
    a, b = quorvex.BM25(counts=True), quorvex.BM25(counts=True)
    a.fit_texts(TEXTS_A, analyzer)
    b.fit_texts(TEXTS_B, analyzer)
    doubled = {term: 2.0 * value for term, value in a.idf.items()}
    c = pickle.loads(pickle.dumps(a))
    c.idf = doubled
    states = [answers(m) for m in (a, b, c)]
    path = str(tmp_path / "a.idx")
    a.save_index(path)
    state_b = b.__getstate__()
    corpus_a = analyzer(TEXTS_A)

    model = quorvex.BM25(counts=True)
    model.set_model(corpus_a)
    done = threading.Event()
    seen, wrong, errors = [], [], []

    def change():
        try:
            for _ in range(12):
                model.set_model(corpus_a)               # a
                model.idf = doubled                     # c
                model.fit_texts(TEXTS_B, analyzer)      # b
                model.load_index(path, mmap=True)       # a, mapped
                model.__setstate__(state_b)             # b
                model.load_index(path)                  # a
                model.idf = doubled                     # c
                model.load_index(path)                  # a
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)
        finally:
            done.set()

    def query(method):
        try:
            while not done.is_set():
                if method == "search2":
                    scores, indices = model.search(QUERIES, k=4, threads=2)
                    key, got = "search", (scores.tobytes(), indices.tobytes())
                elif method == "mixed":
                    got = answers(model)["filtered"]
                    key = "filtered"
                else:
                    key, got = method, answers(model)[method]
                match = [i for i, state in enumerate(states) if state[key] == got]
                (seen if match else wrong).append((key, match))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=query, args=(m,)) for m in ("search", "search2", "get_topk", "scores", "mixed",
                                                                   "idf")]
    writer = threading.Thread(target=change)
    for t in threads:
        t.start()
    writer.start()
    writer.join(120)
    for t in threads:
        t.join(120)
    assert not writer.is_alive() and not any(t.is_alive() for t in threads), "a thread hangs"
    assert errors == []
    assert wrong == []
    assert seen
    # The object ends in the last state and still answers as it.
    assert answers(model) == states[0]


def test_a_stream_of_changes_lets_queries_in():
    """Three threads change the object back to back, so that one of them is
    always waiting for the lock when another lets it go: a query queued
    behind a change still runs when that change ends, before the next one,
    and so a thread querying all the while gets its answers."""
    corpus_a = [text.split() for text in TEXTS_A]
    corpus_b = [text.split() for text in TEXTS_B]
    expected = []
    for corpus in (corpus_a, corpus_b):
        fitted = quorvex.BM25()
        fitted.set_model(corpus)
        expected.append(fitted.get_topk(QUERIES, n=3))
    model = quorvex.BM25()
    model.set_model(corpus_a)
    done = threading.Event()
    answered, errors = [], []

    def change(corpus):
        try:
            while not done.is_set():
                model.set_model(corpus)
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    def query():
        try:
            for _ in range(40):
                answered.append(model.get_topk(QUERIES, n=3))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)
        finally:
            done.set()

    changers = [threading.Thread(target=change, args=(c,)) for c in (corpus_a, corpus_b, corpus_a)]
    reader = threading.Thread(target=query)
    for t in changers:
        t.start()
    reader.start()
    reader.join(60)
    done.set()
    for t in changers:
        t.join(60)
    assert not reader.is_alive(), "the queries were kept out by the changes"
    assert errors == []
    assert len(answered) == 40 and all(answer in expected for answer in answered)


def test_a_query_batch_on_two_threads_each_of_one_object():
    model = quorvex.BM25()
    model.set_model(quorvex.Analyzer()(TEXTS_A + TEXTS_B))
    qs = QUERIES * 50
    expected = model.search(qs, k=5)
    results = [None, None]

    def run(slot):
        results[slot] = [model.search(qs, k=5) for _ in range(5)]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for result in results:
        for scores, indices in result:
            assert np.array_equal(scores, expected[0]) and np.array_equal(indices, expected[1])


@pytest.mark.parametrize("counts", [False, True])
def test_threads_share_the_first_reads_of_a_mapped_file(tmp_path, counts):
    """A freshly mapped file large enough that its postings, bounds and
    position indexes are checked where queries first read them, queried by
    two Python threads at once and by one call on two native threads: every
    answer is the fitted object's."""
    rng = random.Random(5)
    words = [f"w{i}" for i in range(3000)]
    docs = [[rng.choice(words[:20]) for _ in range(5)] + [rng.choice(words) for _ in range(rng.randint(1, 30))]
            for _ in range(30_000)]
    queries = [[rng.choice(words[:40]) for _ in range(3)] + [rng.choice(words)] for _ in range(300)]
    fitted = quorvex.BM25(counts=counts)
    fitted.set_model(docs)
    path = str(tmp_path / "model.idx")
    fitted.save_index(path)
    expected = fitted.search(queries, k=10)
    mapped = quorvex.BM25(counts=counts)
    mapped.load_index(path, mmap=True)
    results = [None, None]

    def run(slot):
        results[slot] = mapped.search(queries, k=10)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    again = quorvex.BM25(counts=counts)
    again.load_index(path, mmap=True)
    results.append(again.search(queries, k=10, threads=2))
    for scores, indices in results:
        assert np.array_equal(scores, expected[0]) and np.array_equal(indices, expected[1])


def test_a_call_from_inside_a_call_of_the_same_object_never_waits_for_itself(tmp_path, monkeypatch):
    """Python code run during a change (here the file opening of load_model,
    with the object's lock held alone) that calls the same object is refused
    with RuntimeError; during a read (save_model, the lock shared) a query
    runs and a change is refused. Neither waits for itself."""
    import builtins

    model = quorvex.BM25()
    model.set_model([["a", "b"], ["b"], ["c"]])
    path = str(tmp_path / "model.pkl")
    model.save_model(path)
    expected = model.get_topk([["a"]], 1)
    real_open = builtins.open
    outcomes = []

    def calling_open(*args, **kwargs):
        for name, call in (("query", lambda: model.get_topk([["a"]], 1)),
                           ("change", lambda: model.set_model([["z"]]))):
            try:
                outcomes.append((name, call()))
            except RuntimeError as error:
                outcomes.append((name, str(error)))
        return real_open(*args, **kwargs)

    def run(operation):
        outcomes.clear()
        monkeypatch.setattr(builtins, "open", calling_open)
        try:
            thread = threading.Thread(target=operation, daemon=True)
            thread.start()
            thread.join(30)
            assert not thread.is_alive(), "a call waits for itself"
        finally:
            monkeypatch.setattr(builtins, "open", real_open)
        return dict(outcomes)

    refused = "in use by this thread"
    during_load = run(lambda: model.load_model(path))
    assert refused in during_load["query"] and refused in during_load["change"]
    during_save = run(lambda: model.save_model(path))
    assert during_save["query"] == expected and refused in during_save["change"]
    assert model.get_topk([["a"]], 1) == expected
