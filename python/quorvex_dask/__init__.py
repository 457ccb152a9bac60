"""Document-sharded quorvex models on Dask, answering bit for bit as one model.

Each shard is an ordinary quorvex model of a slice of the collection, kept in
the memory of a Dask worker. After fitting, the shards' statistics (document
count, total length, document frequencies) are summed and every shard is
weighted again with those of the whole collection: a document's weight then
depends only on its own length and the global statistics, so it scores exactly
as in one model of all documents, and the best n of the whole collection are
among the best n of the shards. Rankings are merged under the module's own
order: descending score, ascending (global) document index among equal
scores, NaN last.

    from dask.distributed import Client
    import quorvex, quorvex_dask

    with quorvex_dask.ShardedModel.fit(None, quorvex.BM25, partitions, k=1.2) as model:
        scores, indices = model.get_topk(queries, n=10)

Without a client, fit() and load() start a LocalCluster of worker processes
on this machine, which close() (or leaving the with block) shuts down.
"""

from __future__ import annotations

import json
import math
import os
import pickle
import uuid
from typing import Any, Callable, Sequence

import quorvex

__all__ = ["ShardedModel", "merge_statistics"]

NOT_SHARDABLE = {
    "BM25T": "BM25T fits each term's k over the whole collection, adding the terms of a sum document by "
             "document in collection order; shards fitted apart would round that sum differently and "
             "answer differently from one model, so BM25T is not sharded",
}


def merge_statistics(parts: Sequence[dict]) -> dict:
    """The statistics of a collection from those of its shards
    (`model.corpus_statistics()` of each): counts, lengths and document
    frequencies summed, field by field."""
    documents = 0
    fields: list[dict] | None = None
    for part in parts:
        documents += part["documents"]
        if fields is None:
            fields = [{"length": 0, "df": {}} for _ in part["fields"]]
        if len(part["fields"]) != len(fields):
            raise ValueError("the shards hold different numbers of fields")
        for merged, field in zip(fields, part["fields"]):
            merged["length"] += field["length"]
            df = merged["df"]
            for term, count in field["df"].items():
                df[term] = df.get(term, 0) + count
    return {"documents": documents, "fields": fields or []}


# --- What runs on the workers. Payloads travel as one pickled blob each: Dask
# would otherwise serialise nested lists element by element.

def _fit_shard(class_name: str, counts: bool, params: dict, source: Any) -> Any:
    documents = pickle.loads(source) if isinstance(source, (bytes, bytearray)) else source
    if callable(documents):
        documents = documents()
    model = getattr(quorvex, class_name)(counts=counts)
    model.set_model(documents, **params)
    return model


def _statistics(model: Any) -> bytes:
    return pickle.dumps(model.corpus_statistics())


def _reweighted(model: Any, merged: bytes) -> Any:
    model.reweight(pickle.loads(merged))
    return model


def _load_shard(class_name: str, path: str, mmap: bool) -> Any:
    model = getattr(quorvex, class_name)()
    model.load_index(path, mmap=mmap)
    return model


def _save_shard(model: Any, path: str) -> str:
    model.save_index(path)
    return path


def _topk(model: Any, queries: bytes, n: int) -> bytes:
    return pickle.dumps(model.get_topk(pickle.loads(queries), n), protocol=pickle.HIGHEST_PROTOCOL)


def _scores(model: Any, queries: bytes) -> bytes:
    return pickle.dumps(model.get_scores(pickle.loads(queries)), protocol=pickle.HIGHEST_PROTOCOL)


def _order(entry: tuple[float, int]) -> tuple:
    score, index = entry
    nan = math.isnan(score)
    return (nan, 0.0 if nan else -score, index)


class _Shard:
    """One shard: where its model lives, and how to build it again."""

    def __init__(self, number: int, documents: int, worker: str | None):
        self.number = number
        self.documents = documents
        self.worker = worker
        self.offset = 0
        self.future: Any = None
        self.source: Any = None     # the partition, to fit it again
        self.path: str | None = None  # its index file, once saved


class ShardedModel:
    """A quorvex model split by documents over the workers of a Dask cluster.

    `get_topk` and `get_scores` answer with global document indices (the
    partitions' documents in order), exactly as one model of the whole
    collection would. When a worker dies, its shards are built again on the
    others, from their index files once saved, else from their partitions."""

    def __init__(self, client: Any, model_class: type, shards: list[_Shard], counts: bool, params: dict,
                 statistics: bytes | None, cluster: Any = None):
        self.client = client
        self.model_class = model_class
        self.shards = shards
        self.counts = counts
        self.params = params
        self._statistics = statistics
        self._cluster = cluster
        offset = 0
        for shard in shards:
            shard.offset = offset
            offset += shard.documents
        self.doc_n = offset

    # --- Building.

    @classmethod
    def fit(cls, client: Any, model_class: type, partitions: Any, *, counts: bool = False,
            **params: Any) -> "ShardedModel":
        """Fits one shard per partition: a list of documents (token lists; for
        BM25F, a list of fields), a dask.bag.Bag (one shard per bag
        partition), or Dask delayed objects or callables that produce one on
        the worker. `params` are those of the class's `set_model`."""
        name = model_class.__name__
        if getattr(quorvex, name, None) is not model_class:
            raise TypeError(f"{model_class!r} is not a quorvex model class")
        if name in NOT_SHARDABLE:
            raise ValueError(NOT_SHARDABLE[name])
        client, cluster = _connect(client)
        try:
            sources = _sources(client, partitions)
            workers = _workers(client)
            futures = []
            for number, source in enumerate(sources):
                worker = workers[number % len(workers)]
                if _is_dask_collection(source):
                    source = client.compute(source, workers=[worker], allow_other_workers=True)
                futures.append(client.submit(_fit_shard, name, counts, params, source, key=_key("fit", number),
                                             workers=[worker], allow_other_workers=True, pure=False))
            parts = [pickle.loads(blob) for blob in client.gather(
                [client.submit(_statistics, f, key=_key("statistics", i), pure=False) for i, f in enumerate(futures)])]
            merged = pickle.dumps(merge_statistics(parts), protocol=pickle.HIGHEST_PROTOCOL)
            shards = []
            for number, (future, part) in enumerate(zip(futures, parts)):
                shard = _Shard(number, part["documents"], workers[number % len(workers)])
                shard.source = sources[number]
                shard.future = client.submit(_reweighted, future, merged, key=_key("shard", number),
                                             workers=[shard.worker], allow_other_workers=True, pure=False)
                shards.append(shard)
            client.gather([shard.future for shard in shards])  # raise now what the reweighting raises
            return cls(client, model_class, shards, counts, params, merged, cluster)
        except BaseException:
            _close(client, cluster)
            raise

    def save(self, folder: str) -> None:
        """Writes each shard's index file into `folder` (which every worker
        must reach: a shared file system on a real cluster), and a manifest."""
        folder = os.path.abspath(folder)
        os.makedirs(folder, exist_ok=True)
        paths = [os.path.join(folder, f"shard-{shard.number}.idx") for shard in self.shards]
        self._run(lambda shard: (_save_shard, shard.future, paths[shard.number]))
        manifest = {"format": 1, "class": self.model_class.__name__, "counts": self.counts,
                    "shards": [{"file": os.path.basename(p), "documents": s.documents}
                               for p, s in zip(paths, self.shards)]}
        with open(os.path.join(folder, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        # From now on each shard is its file, mapped by its worker: a worker
        # that dies is replaced by mapping the file again, not by a refit.
        self._mmap = True
        for shard, path in zip(self.shards, paths):
            shard.path = path
            shard.future = self.client.submit(_load_shard, self.model_class.__name__, path, True,
                                              key=_key("load", shard.number), workers=[shard.worker],
                                              allow_other_workers=True, pure=False)
        self.client.gather([shard.future for shard in self.shards])

    @classmethod
    def load(cls, client: Any, folder: str, *, mmap: bool = True) -> "ShardedModel":
        """The model save() wrote into `folder`, each shard loaded from its
        index file by a worker (mapped, unless mmap=False)."""
        folder = os.path.abspath(folder)
        with open(os.path.join(folder, "manifest.json")) as f:
            manifest = json.load(f)
        model_class = getattr(quorvex, manifest["class"])
        client, cluster = _connect(client)
        try:
            workers = _workers(client)
            shards = []
            for number, entry in enumerate(manifest["shards"]):
                shard = _Shard(number, entry["documents"], workers[number % len(workers)])
                shard.path = os.path.join(folder, entry["file"])
                shard.future = client.submit(_load_shard, manifest["class"], shard.path, mmap,
                                             key=_key("load", number), workers=[shard.worker],
                                             allow_other_workers=True, pure=False)
                shards.append(shard)
            client.gather([shard.future for shard in shards])
            model = cls(client, model_class, shards, manifest["counts"], {}, None, cluster)
            model._mmap = mmap
            return model
        except BaseException:
            _close(client, cluster)
            raise

    # --- Queries.

    def get_topk(self, queries: list[list[str]], n: int = 5) -> tuple[list[list[float]], list[list[int]]]:
        """The best n documents of the whole collection for each query:
        (scores, global document indices), as `get_topk` of one model."""
        if n > self.doc_n:
            raise IndexError("Parameter 'n' exceeds the document length.")
        payload = pickle.dumps(queries, protocol=pickle.HIGHEST_PROTOCOL)
        blobs = self._run(lambda shard: (_topk, shard.future, payload, min(n, shard.documents)))
        results = [pickle.loads(blob) for blob in blobs]
        scores_out, indices_out = [], []
        for q in range(len(queries)):
            candidates = []
            for shard, (scores, indices) in zip(self.shards, results):
                candidates.extend((s, shard.offset + i) for s, i in zip(scores[q], indices[q]))
            candidates.sort(key=_order)
            best = candidates[:n]
            scores_out.append([s for s, _ in best])
            indices_out.append([i for _, i in best])
        return scores_out, indices_out

    def get_scores(self, queries: list[list[str]]) -> list[list[float]]:
        """Every document's score for each query, documents in global order."""
        payload = pickle.dumps(queries, protocol=pickle.HIGHEST_PROTOCOL)
        results = [pickle.loads(blob) for blob in self._run(lambda shard: (_scores, shard.future, payload))]
        return [[s for result in results for s in result[q]] for q in range(len(queries))]

    # --- Running on the shards, and recovering them.

    def _run(self, task: Callable[[_Shard], tuple], attempts: int = 3) -> list:
        """Runs one task per shard and gathers the results in shard order;
        shards lost with a worker are built again and the tasks run again."""
        for attempt in range(attempts):
            # One message to the scheduler for all shards (client.map), each
            # task placed where its shard's model is.
            calls = [task(shard) for shard in self.shards]
            fn = calls[0][0]
            futures = self.client.map(fn, *zip(*(call[1:] for call in calls)), pure=False)
            try:
                return self.client.gather(futures)
            except Exception:
                if attempt + 1 == attempts:
                    raise
                self._recover()
        raise AssertionError("unreachable")

    def _recover(self) -> None:
        workers = _workers(self.client)
        for shard in self.shards:
            if shard.future.status == "finished" and shard.worker in workers:
                continue
            shard.worker = workers[shard.number % len(workers)]
            name = self.model_class.__name__
            if shard.path is not None:
                shard.future = self.client.submit(_load_shard, name, shard.path, getattr(self, "_mmap", True),
                                                  workers=[shard.worker], allow_other_workers=True, pure=False)
                continue
            if self._statistics is None or shard.source is None:
                raise RuntimeError(f"shard {shard.number} was lost and has neither index file nor partition")
            source = shard.source
            if _is_dask_collection(source):
                source = self.client.compute(source, workers=[shard.worker], allow_other_workers=True)
            fitted = self.client.submit(_fit_shard, name, self.counts, self.params, source,
                                        workers=[shard.worker], allow_other_workers=True, pure=False)
            shard.future = self.client.submit(_reweighted, fitted, self._statistics, workers=[shard.worker],
                                              allow_other_workers=True, pure=False)
        self.client.gather([shard.future for shard in self.shards])

    # --- Closing.

    def close(self) -> None:
        """Drops the shards; shuts down the cluster fit() or load() started."""
        for shard in self.shards:
            shard.future = None
        _close(self.client if self._cluster is not None else None, self._cluster)

    def __enter__(self) -> "ShardedModel":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _key(what: str, number: int) -> str:
    return f"quorvex-{what}-{number}-{uuid.uuid4().hex}"


def _connect(client: Any) -> tuple[Any, Any]:
    """The client to use, and the cluster this module started (or None)."""
    if client is not None:
        return client, None
    from dask.distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    return Client(cluster), cluster


def _close(client: Any, cluster: Any) -> None:
    if cluster is None:
        return
    client.close()
    cluster.close()


def _workers(client: Any) -> list[str]:
    workers = sorted(client.scheduler_info()["workers"])
    if not workers:
        raise RuntimeError("the Dask cluster has no workers")
    return workers


def _is_dask_collection(value: Any) -> bool:
    return hasattr(value, "__dask_graph__")


def _sources(client: Any, partitions: Any) -> list:
    """One source per shard: a pickled list of documents, or a Dask object or
    callable that produces one on a worker."""
    if _is_dask_collection(partitions) and hasattr(partitions, "to_delayed"):
        return list(partitions.to_delayed())  # a bag: one shard per partition
    sources = []
    for partition in partitions:
        if _is_dask_collection(partition) or callable(partition):
            sources.append(partition)
        else:
            sources.append(pickle.dumps(list(partition), protocol=pickle.HIGHEST_PROTOCOL))
    if not sources:
        raise ValueError("no partitions to fit")
    return sources
