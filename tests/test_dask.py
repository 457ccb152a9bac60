"""Sharded models on a real Dask cluster of worker processes answer bit for bit
as one model of the whole collection, also after a worker dies."""

import json
import os
import random
import re
import shutil
import signal
import threading

import pytest

distributed = pytest.importorskip("distributed", reason="the dask extra is not installed")
import quorvex  # noqa: E402
import quorvex_dask  # noqa: E402
from index_sections import header_checksum  # noqa: E402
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


# ---------------------------------------------------------------------------
# Documents added and removed: every shard weighted with the new statistics
# ---------------------------------------------------------------------------

def changed(docs, added, removed):
    """The documents after appending `added` and then removing `removed`."""
    docs = docs + added
    gone = {i % len(docs) for i in removed}
    return [d for i, d in enumerate(docs) if i not in gone]


CHANGES = [("BM25", {}, False, [250, 150]), ("BM25L", {"delta": 0.5}, True, [0, 300, 100]),
           ("TFIDF", {}, True, [80, 80, 80, 80, 80])]


@pytest.mark.parametrize("cls,params,counts,layout", CHANGES)
def test_added_and_removed_documents_answer_as_a_refit(client, cls, params, counts, layout):
    docs = documents()
    added = documents(seed=9, count=30)
    removed = [0, 5, 251, 399, 429, -2]
    with quorvex_dask.ShardedModel.fit(client, getattr(quorvex, cls), split(docs, layout), counts=counts,
                                       **params) as sharded:
        sharded.add_documents(added)
        sharded.remove_documents(removed)
        result = changed(docs, added, removed)
        whole = getattr(quorvex, cls)(counts=counts)
        whole.set_model(result, **params)
        assert sharded.doc_n == len(result)
        assert_same_answers(sharded, whole)
        with pytest.raises(IndexError):
            sharded.remove_documents([len(result)])
        with pytest.raises(ValueError, match="more than once"):
            sharded.remove_documents([3, 3])
        assert_same_answers(sharded, whole)


def test_fields_added_and_removed_answer_as_a_refit(client):
    docs = documents()
    fields = [[d[:2] for d in docs], [d[2:] for d in docs]]
    parts = [[field[a:a + 200] for field in fields] for a in (0, 200)]
    added = [[d[:1], d[1:]] for d in documents(seed=9, count=20)]
    with quorvex_dask.ShardedModel.fit(client, quorvex.BM25F, parts, counts=True, k=1.2) as sharded:
        sharded.add_documents(added)
        sharded.remove_documents([1, 200, 419])
        result = changed([[a, b] for a, b in zip(*fields)], added, [1, 200, 419])
        whole = quorvex.BM25F(counts=True)
        whole.set_model([[d[0] for d in result], [d[1] for d in result]], k=1.2)
        assert_same_answers(sharded, whole)


@pytest.mark.parametrize("saved", [False, True])
def test_a_shard_lost_after_changes_is_built_again_with_them(client, tmp_path, saved):
    docs = documents(count=1000)
    sharded = quorvex_dask.ShardedModel.fit(client, quorvex.BM25, split(docs, [300, 300, 400]))
    if saved:
        sharded.save(str(tmp_path))
    added = documents(seed=3, count=50)
    sharded.add_documents(added)
    sharded.remove_documents([2, 400, 999])
    whole = quorvex.BM25()
    whole.set_model(changed(docs, added, [2, 400, 999]))
    pids = client.run(os.getpid)
    os.kill(pids[sorted(pids)[0]], signal.SIGKILL)
    assert_same_answers(sharded, whole)
    client.wait_for_workers(2, timeout=60)


def test_a_shard_lost_before_the_scheduler_notices_is_built_again(client, monkeypatch):
    """The scheduler notices a worker's death only after a while: until then
    it still lists the dead worker, whose host no longer answers."""
    docs = documents(count=600)
    sharded = quorvex_dask.ShardedModel.fit(client, quorvex.BM25, split(docs, [300, 300]))
    whole = quorvex.BM25()
    whole.set_model(docs)
    before = client.scheduler_info()["workers"]
    pids = client.run(os.getpid)
    os.kill(pids[sorted(pids)[0]], signal.SIGKILL)
    info = client.scheduler_info

    def still_listing(*args, **kwargs):
        answer = info(*args, **kwargs)
        return {**answer, "workers": {**before, **answer["workers"]}}

    monkeypatch.setattr(client, "scheduler_info", still_listing)
    assert_same_answers(sharded, whole)
    monkeypatch.undo()
    client.wait_for_workers(2, timeout=60)


# ---------------------------------------------------------------------------
# The manifest: what load() takes from it is checked
# ---------------------------------------------------------------------------

def saved_bm25(client, folder):
    """Two shards of 150 and 250 documents saved into `folder`; the model of
    all documents."""
    docs = documents()
    whole = quorvex.BM25()
    whole.set_model(docs)
    with quorvex_dask.ShardedModel.fit(client, quorvex.BM25, split(docs, [150, 250])) as sharded:
        sharded.save(str(folder))
    return whole


def manifest_of(folder):
    with open(folder / "manifest.json") as f:
        return json.load(f)


def write_manifest(folder, manifest):
    with open(folder / "manifest.json", "w") as f:
        json.dump(manifest, f)


def as_format_1(manifest):
    """The manifest as the first release wrote it: no checksums."""
    manifest["format"] = 1
    for entry in manifest["shards"]:
        del entry["checksum"]


def swap_files(folder, manifest):
    os.rename(folder / "shard-0.idx", folder / "swap")
    os.rename(folder / "shard-1.idx", folder / "shard-0.idx")
    os.rename(folder / "swap", folder / "shard-1.idx")


def link_out(folder, manifest):
    """The first shard named through a symlink to the same file outside the folder."""
    outside = folder.parent / "outside.idx"
    shutil.copy(folder / "shard-0.idx", outside)
    os.symlink(outside, folder / "link.idx")
    manifest["shards"][0]["file"] = "link.idx"


def entry(field, value, shard=0):
    def change(folder, manifest):
        manifest["shards"][shard][field] = value(manifest) if callable(value) else value
    return change


def both(*changes):
    def change(folder, manifest):
        for c in changes:
            c(folder, manifest)
    return change


# (case, change to the saved folder and manifest, words of the ValueError)
TAMPERED = [
    ("files swapped", swap_files, "is not the index file the manifest names"),
    ("files swapped, format 1", both(lambda f, m: as_format_1(m), swap_files),
     "holds 250 documents, the manifest says 150"),
    ("documents edited", entry("documents", 151), "holds 150 documents, the manifest says 151"),
    ("documents edited, format 1", both(lambda f, m: as_format_1(m), entry("documents", 149)),
     "holds 150 documents, the manifest says 149"),
    ("checksum edited", entry("checksum", "0" * 16), "is not the index file the manifest names"),
    ("checksum missing", lambda f, m: m["shards"][0].pop("checksum"), "None is not an index file checksum"),
    ("name with ..", entry("file", "../shard-0.idx"), "is not a file name inside the folder"),
    ("absolute name", lambda f, m: m["shards"][0].update(file=str(f / "shard-0.idx")),
     "is not a file name inside the folder"),
    ("symlink out of the folder", link_out, "'link.idx' leads out of the folder"),
    ("one file twice", entry("file", "shard-0.idx", shard=1), "'shard-0.idx' is listed twice"),
    ("unknown format", lambda f, m: m.update(format=3), "unknown format 3"),
    ("format as text", lambda f, m: m.update(format="2"), "unknown format '2'"),
    ("no format", lambda f, m: m.pop("format"), "unknown format None"),
    ("not a model class", lambda f, m: m.update({"class": "load_index"}), "'load_index' is not a quorvex model class"),
]


@pytest.mark.parametrize("case, change, words", TAMPERED, ids=[t[0] for t in TAMPERED])
def test_tampered_manifest_is_refused(client, tmp_path, case, change, words):
    folder = tmp_path / "shards"
    saved_bm25(client, folder)
    manifest = manifest_of(folder)
    change(folder, manifest)
    write_manifest(folder, manifest)
    with pytest.raises(ValueError, match=re.escape(words)):
        quorvex_dask.ShardedModel.load(client, str(folder))


def test_manifest_names_each_shards_checksum_and_documents(client, tmp_path):
    folder = tmp_path / "shards"
    whole = saved_bm25(client, folder)
    manifest = manifest_of(folder)
    assert manifest["format"] == 2
    assert [(e["file"], e["documents"]) for e in manifest["shards"]] == [("shard-0.idx", 150), ("shard-1.idx", 250)]
    for e in manifest["shards"]:
        assert e["checksum"] == f"{header_checksum((folder / e['file']).read_bytes()):016x}"
    assert sorted(os.listdir(folder)) == ["manifest.json", "shard-0.idx", "shard-1.idx"]
    # A manifest of the first format, as the first release wrote it, still loads.
    as_format_1(manifest)
    write_manifest(folder, manifest)
    for mmap in (True, False):
        with quorvex_dask.ShardedModel.load(client, str(folder), mmap=mmap) as loaded:
            assert_same_answers(loaded, whole)
