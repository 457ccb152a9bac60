"""Sharded models on a real Dask cluster of worker processes answer bit for bit
as one model of the whole collection, also after a worker dies."""

import os
import random
import signal
import threading

import pytest

distributed = pytest.importorskip("distributed", reason="the dask extra is not installed")
import quorvex  # noqa: E402
import quorvex_dask  # noqa: E402
from test_properties import same  # noqa: E402

QUERIES = [["w1", "w2"], ["w3"], ["zz", "w5", "w5"], [], ["w0", "w7", "w11", "w2"]]


def documents(seed=5, count=400):
    rng = random.Random(seed)
    words = [f"w{i}" for i in range(40)] + ["", "é"]
    return [[rng.choice(words) for _ in range(rng.randint(0, 10))] for _ in range(count)]


def split(items, sizes):
    parts, start = [], 0
    for size in sizes:
        parts.append(items[start:start + size])
        start += size
    return parts


# Shard sizes: one shard, two, three with an empty one, five.
LAYOUTS = [[400], [250, 150], [0, 300, 100], [80, 80, 80, 80, 80]]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


def assert_same_answers(sharded, whole):
    for n in sorted({0, 1, 7, whole.doc_n}):
        assert same(sharded.get_topk(QUERIES, n), whole.get_topk(QUERIES, n)), n
    assert same(sharded.get_scores(QUERIES), whole.get_scores(QUERIES))


CASES = [
    ("BM25", {}, False), ("BM25", {"k": 0.0, "b": 1.0}, True), ("BM11", {}, True), ("BM15", {"k": 0.7}, False),
    ("BM25L", {"delta": 0.5}, True), ("BM25Plus", {}, False), ("TFIDF", {}, True),
]


@pytest.mark.parametrize("cls,params,counts", CASES)
def test_shards_answer_as_one_model(client, cls, params, counts):
    docs = documents()
    whole = getattr(quorvex, cls)(counts=counts)
    whole.set_model(docs, **params)
    for layout in LAYOUTS:
        with quorvex_dask.ShardedModel.fit(client, getattr(quorvex, cls), split(docs, layout), counts=counts,
                                           **params) as sharded:
            assert sharded.doc_n == whole.doc_n
            assert_same_answers(sharded, whole)


def test_fields_shard_as_one_model(client):
    docs = documents()
    fields = [[d[:2] for d in docs], [d[2:] for d in docs]]
    whole = quorvex.BM25F(counts=True)
    whole.set_model(fields, k=1.2, b=[0.5, 0.9], w=[2.0, 1.0])
    for layout in LAYOUTS:
        parts = [[field[a:a + size] for field in fields]
                 for a, size in zip([sum(layout[:i]) for i in range(len(layout))], layout)]
        with quorvex_dask.ShardedModel.fit(client, quorvex.BM25F, parts, counts=True, k=1.2, b=[0.5, 0.9],
                                           w=[2.0, 1.0]) as sharded:
            assert_same_answers(sharded, whole)


def test_partitions_read_on_the_workers(client):
    """A Dask bag and delayed loaders: documents produced where they are fitted."""
    import dask
    import dask.bag

    docs = documents()
    whole = quorvex.BM25()
    whole.set_model(docs)
    bag = dask.bag.from_sequence(docs, npartitions=3)
    loaders = [dask.delayed(lambda a, b: documents()[a:b])(a, a + 100) for a in range(0, 400, 100)]
    for partitions in (bag, loaders):
        with quorvex_dask.ShardedModel.fit(client, quorvex.BM25, partitions) as sharded:
            assert_same_answers(sharded, whole)


def test_saved_shards_load_and_answer_the_same(client, tmp_path):
    docs = documents()
    whole = quorvex.BM25L(counts=True)
    whole.set_model(docs)
    with quorvex_dask.ShardedModel.fit(client, quorvex.BM25L, split(docs, [150, 250]), counts=True) as sharded:
        sharded.save(str(tmp_path))
    for mmap in (True, False):
        with quorvex_dask.ShardedModel.load(client, str(tmp_path), mmap=mmap) as loaded:
            assert_same_answers(loaded, whole)


def test_bm25t_is_refused_with_the_reason(client):
    with pytest.raises(ValueError, match="BM25T fits each term's k over the whole collection"):
        quorvex_dask.ShardedModel.fit(client, quorvex.BM25T, split(documents(), [200, 200]))


@pytest.mark.parametrize("saved", [False, True])
def test_a_killed_worker_is_recovered_with_the_same_answers(client, tmp_path, saved):
    docs = documents(count=3000)
    whole = quorvex.BM25()
    whole.set_model(docs)
    want = whole.get_topk(QUERIES * 40, 10)
    sharded = quorvex_dask.ShardedModel.fit(client, quorvex.BM25, split(docs, [700, 800, 700, 800]))
    if saved:
        sharded.save(str(tmp_path))
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    answers = []

    def batches():
        for _ in range(20):
            answers.append(sharded.get_topk(QUERIES * 40, 10))

    thread = threading.Thread(target=batches)
    thread.start()
    while not answers and thread.is_alive():
        thread.join(0.01)
    os.kill(pids[victim], signal.SIGKILL)  # in the middle of the batches
    thread.join(120)
    assert not thread.is_alive()
    assert len(answers) == 20 and all(same(answer, want) for answer in answers)
    assert same(sharded.get_topk(QUERIES * 40, 10), want)
    client.wait_for_workers(2, timeout=60)  # the nanny restarts the worker for the next tests
    assert pids[victim] not in client.run(os.getpid).values()
