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
import operator
import os
import pickle
import stat
import struct
import tempfile
import time
from typing import Any, Callable, NoReturn, Sequence

import quorvex

__all__ = ["ShardedModel", "merge_statistics"]

NOT_SHARDABLE = {
    "BM25T": "BM25T fits each term's k over the whole collection, adding the terms of a sum document by "
             "document in collection order; shards fitted apart would round that sum differently and "
             "answer differently from one model, so BM25T is not sharded",
}


# The manifest save() writes beside the shards' index files. Format 2 records
# each shard's file name, document count and index-file checksum; format 1 (the
# first release) has no checksums and still loads, its document counts checked
# against the loaded shards.
_MANIFEST = "manifest.json"
_MANIFEST_FORMAT = 2
_READABLE_FORMATS = (1, 2)


def _index_checksum(path: str) -> str:
    """The checksum an index file's header ends with (16 hex digits). It covers
    the header, which holds the checksum of the section table, which holds
    every section's: another file, or the same file changed, has another.
    Reads the header only; a path that is not a regular file is refused before
    anything waits on it."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path} is not a regular file")
        head = os.pread(fd, 16, 0)
        if len(head) < 16 or head[:8] != b"QVXINDEX":
            raise ValueError(f"{path} is not a quorvex index file")
        size = struct.unpack_from("<I", head, 12)[0]
        if not 16 <= size <= 4096:
            raise ValueError(f"{path} is not a quorvex index file (header of {size} bytes)")
        tail = os.pread(fd, 8, size - 8)
        if len(tail) != 8:
            raise ValueError(f"{path} is not a quorvex index file (its header is cut short)")
    finally:
        os.close(fd)
    return f"{struct.unpack('<Q', tail)[0]:016x}"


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


# --- What runs on the workers: one actor per worker holds that worker's
# shards. Actor calls go straight to the worker, so a batch of queries costs a
# few milliseconds of Dask, not a scheduled task per shard. Payloads travel as
# one pickled blob each: Dask would otherwise serialise nested lists element by
# element.

class ShardHost:
    """The shards of one worker, by number."""

    def __init__(self) -> None:
        self.models: dict[int, Any] = {}

    def fit(self, number: int, class_name: str, counts: bool, params: dict, source: Any) -> bytes:
        documents = pickle.loads(source) if isinstance(source, (bytes, bytearray)) else source
        if _is_dask_collection(documents):
            import dask

            (documents,) = dask.compute(documents, scheduler="sync")
        elif callable(documents):
            documents = documents()
        model = getattr(quorvex, class_name)(counts=counts)
        model.set_model(documents, **params)
        self.models[number] = model
        return pickle.dumps(model.corpus_statistics(), protocol=pickle.HIGHEST_PROTOCOL)

    def reweight(self, numbers: list, statistics: bytes) -> None:
        merged = pickle.loads(statistics)
        for number in numbers:
            self.models[number].reweight(merged)

    def change(self, number: int, method: str, argument: bytes) -> bytes:
        """Adds documents to a shard or removes some (`method` is
        add_documents or remove_documents); returns its document count and
        statistics afterwards."""
        model = self.models[number]
        getattr(model, method)(pickle.loads(argument))
        return pickle.dumps((model.doc_n, model.corpus_statistics()), protocol=pickle.HIGHEST_PROTOCOL)

    def statistics(self, numbers: list) -> bytes:
        return pickle.dumps({number: self.models[number].corpus_statistics() for number in numbers},
                            protocol=pickle.HIGHEST_PROTOCOL)

    def load(self, number: int, class_name: str, path: str, mmap: bool, checksum: str | None = None,
             documents: int | None = None) -> None:
        """Loads a shard's index file, which must have the checksum and hold
        the documents the manifest gives (when it gives them)."""
        if checksum is not None and _index_checksum(path) != checksum:
            raise ValueError(f"shard {number}: {path} is not the index file the manifest names "
                             f"(its checksum differs)")
        model = getattr(quorvex, class_name)()
        model.load_index(path, mmap=mmap)
        if documents is not None and model.doc_n != documents:
            raise ValueError(f"shard {number}: {path} holds {model.doc_n} documents, the manifest says {documents}")
        self.models[number] = model

    def save(self, paths: dict) -> bytes:
        """Saves the shards; returns their index files' checksums by shard number."""
        checksums = {}
        for number, path in paths.items():
            self.models[number].save_index(path)
            checksums[number] = _index_checksum(path)
        return pickle.dumps(checksums, protocol=pickle.HIGHEST_PROTOCOL)

    def topk(self, queries: bytes, ns: dict) -> bytes:
        batch = pickle.loads(queries)
        return pickle.dumps({number: self.models[number].get_topk(batch, n) for number, n in ns.items()},
                            protocol=pickle.HIGHEST_PROTOCOL)

    def scores(self, queries: bytes, numbers: list) -> bytes:
        batch = pickle.loads(queries)
        return pickle.dumps({number: self.models[number].get_scores(batch) for number in numbers},
                            protocol=pickle.HIGHEST_PROTOCOL)

    def drop(self) -> None:
        self.models.clear()


def _order(entry: tuple[float, int]) -> tuple:
    score, index = entry
    nan = math.isnan(score)
    return (nan, 0.0 if nan else -score, index)


class _Shard:
    """One shard: its documents, where it lives, and how to build it again."""

    def __init__(self, number: int, documents: int, worker: str):
        self.number = number
        self.documents = documents
        self.worker = worker
        self.offset = 0
        self.source: Any = None       # the partition, to fit it again
        self.path: str | None = None  # its index file, once saved
        self.checksum: str | None = None  # that file's checksum, when known
        self.saved_documents = documents  # the documents of that file
        # Documents added or removed since the partition was fitted or the
        # file saved, (method, argument) in order: made again on a shard
        # that is built again.
        self.changes: list[tuple[str, Any]] = []


class ShardedModel:
    """A quorvex model split by documents over the workers of a Dask cluster.

    `get_topk` and `get_scores` answer with global document indices (the
    partitions' documents in order), exactly as one model of the whole
    collection would. When a worker dies, its shards are built again on the
    others, from their index files once saved, else from their partitions."""

    def __init__(self, client: Any, model_class: type, shards: list[_Shard], hosts: dict, counts: bool,
                 params: dict, statistics: bytes | None, mmap: bool = True, cluster: Any = None):
        self.client = client
        self.model_class = model_class
        self.shards = shards
        self.counts = counts
        self.params = params
        self._hosts = hosts            # worker address -> ShardHost actor
        self._statistics = statistics
        self._mmap = mmap
        self._cluster = cluster
        self._place_shards()

    def _place_shards(self) -> None:
        offset = 0
        for shard in self.shards:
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
            sources = _sources(partitions)
            hosts = _hosts(client)
            workers = sorted(hosts)
            shards = [_Shard(number, 0, workers[number % len(workers)]) for number in range(len(sources))]
            calls = [hosts[shard.worker].fit(shard.number, name, counts, params, source)
                     for shard, source in zip(shards, sources)]
            parts = [pickle.loads(call.result()) for call in calls]
            merged = pickle.dumps(merge_statistics(parts), protocol=pickle.HIGHEST_PROTOCOL)
            for shard, source, part in zip(shards, sources, parts):
                shard.documents = part["documents"]
                shard.source = source
            model = cls(client, model_class, shards, hosts, counts, params, merged, cluster=cluster)
            model._on_hosts(lambda host, held: host.reweight([s.number for s in held], merged))
            return model
        except BaseException:
            _close(client, cluster)
            raise

    def save(self, folder: str) -> None:
        """Writes each shard's index file into `folder` (which every worker
        must reach: a shared file system on a real cluster), and a manifest.
        From then on a shard lost with its worker is loaded again from its
        file rather than fitted again."""
        folder = os.path.abspath(folder)
        os.makedirs(folder, exist_ok=True)
        paths = {shard.number: os.path.join(folder, f"shard-{shard.number}.idx") for shard in self.shards}
        checksums = self._on_hosts(lambda host, held: host.save({s.number: paths[s.number] for s in held}))
        manifest = {"format": _MANIFEST_FORMAT, "class": self.model_class.__name__, "counts": self.counts,
                    "shards": [{"file": os.path.basename(paths[s.number]), "documents": s.documents,
                                "checksum": checksums[s.number]} for s in self.shards]}
        # Replaced whole, as the index files are: a failed save keeps the
        # earlier manifest.
        fd, temp = tempfile.mkstemp(prefix=".manifest.", suffix=".tmp", dir=folder)
        try:
            with os.fdopen(fd, "w") as f:
                json.dump(manifest, f)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temp, os.path.join(folder, _MANIFEST))
        except BaseException:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise
        for shard in self.shards:
            shard.path = paths[shard.number]
            shard.checksum = checksums[shard.number]
            shard.saved_documents = shard.documents
            shard.changes = []

    @classmethod
    def load(cls, client: Any, folder: str, *, mmap: bool = True) -> "ShardedModel":
        """The model save() wrote into `folder`, each shard loaded from its
        index file by a worker (mapped, unless mmap=False)."""
        folder = os.path.abspath(folder)
        with open(os.path.join(folder, _MANIFEST)) as f:
            manifest = json.load(f)
        model_class, entries = _read_manifest(manifest, folder)
        name = model_class.__name__
        client, cluster = _connect(client)
        try:
            hosts = _hosts(client)
            workers = sorted(hosts)
            shards = []
            for number, (path, documents, checksum) in enumerate(entries):
                shard = _Shard(number, documents, workers[number % len(workers)])
                shard.path = path
                shard.checksum = checksum
                shards.append(shard)
            model = cls(client, model_class, shards, hosts, manifest["counts"], {}, None, mmap, cluster)
            for call in [hosts[s.worker].load(s.number, name, s.path, mmap, s.checksum, s.documents)
                         for s in shards]:
                call.result()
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
        results = self._on_hosts(lambda host, held: host.topk(payload, {s.number: min(n, s.documents) for s in held}))
        scores_out, indices_out = [], []
        for q in range(len(queries)):
            candidates = []
            for shard in self.shards:
                scores, indices = results[shard.number]
                candidates.extend((s, shard.offset + i) for s, i in zip(scores[q], indices[q]))
            candidates.sort(key=_order)
            best = candidates[:n]
            scores_out.append([s for s, _ in best])
            indices_out.append([i for _, i in best])
        return scores_out, indices_out

    def get_scores(self, queries: list[list[str]]) -> list[list[float]]:
        """Every document's score for each query, documents in global order."""
        payload = pickle.dumps(queries, protocol=pickle.HIGHEST_PROTOCOL)
        results = self._on_hosts(lambda host, held: host.scores(payload, [s.number for s in held]))
        return [[score for shard in self.shards for score in results[shard.number][q]] for q in range(len(queries))]

    # --- Changing the collection.

    def add_documents(self, corpus: list) -> None:
        """Appends documents (token lists; for BM25F, each a list of its
        fields' tokens) to the last shard, at global indices doc_n, doc_n + 1,
        ...; then every shard is weighted again with the statistics of the
        whole collection, so that the model answers as fit() on the resulting
        partitions would. Documents that do not convert are refused before
        any shard changes; a shard or worker failing part way can leave the
        shards changed but not all weighted again."""
        if not self.shards:
            raise ValueError("a ShardedModel of no shards has no shard to add documents to")
        documents = [list(document) for document in corpus]
        self._change({self.shards[-1].number: ("add_documents", documents)})

    def remove_documents(self, indices: Any) -> None:
        """Removes the documents at the given global indices (negative ones
        from the end; an index out of range is an IndexError, one given twice
        a ValueError) from their shards; later documents move down, as del
        does in a list. Every shard is then weighted again with the statistics
        of the whole collection."""
        wanted = [operator.index(i) for i in indices]
        removed = set()
        for i in wanted:
            j = i + self.doc_n if i < 0 else i
            if not 0 <= j < self.doc_n:
                raise IndexError(f"Document index {i} is out of range for {self.doc_n} documents")
            if j in removed:
                raise ValueError(f"Document {j} is listed more than once")
            removed.add(j)
        per_shard: dict[int, list[int]] = {}
        for shard in self.shards:
            local = [j - shard.offset for j in sorted(removed) if shard.offset <= j < shard.offset + shard.documents]
            if local:
                per_shard[shard.number] = local
        self._change({number: ("remove_documents", local) for number, local in per_shard.items()})

    def _change(self, changes: dict) -> None:
        """Makes each shard's change, then weights every shard again with the
        new statistics of the whole collection."""
        parts = self._on_hosts(lambda host, held: host.statistics([s.number for s in held]))
        by_number = {shard.number: shard for shard in self.shards}
        for number, (method, argument) in changes.items():
            shard = by_number[number]
            blob = self._hosts[shard.worker].change(number, method,
                                                    pickle.dumps(argument, protocol=pickle.HIGHEST_PROTOCOL))
            shard.documents, parts[number] = pickle.loads(blob.result())
            shard.changes.append((method, argument))
        self._place_shards()
        merged = pickle.dumps(merge_statistics([parts[s.number] for s in self.shards]),
                              protocol=pickle.HIGHEST_PROTOCOL)
        self._statistics = merged
        self._on_hosts(lambda host, held: host.reweight([s.number for s in held], merged))

    # --- Running on the workers, and recovering shards.

    def _on_hosts(self, call: Callable[[Any, list], Any], attempts: int = 3) -> dict:
        """Calls every worker's host at once with the shards it holds, and
        merges what they return (pickled dicts by shard number). When a
        worker has died, its shards are built again elsewhere and the calls
        made again."""
        for attempt in range(attempts):
            held: dict[str, list[_Shard]] = {}
            for shard in self.shards:
                held.setdefault(shard.worker, []).append(shard)
            try:
                pending = [call(self._hosts[worker], shards) for worker, shards in held.items()]
                results: dict = {}
                for blob in (p.result() for p in pending):
                    if isinstance(blob, (bytes, bytearray)):
                        results.update(pickle.loads(blob))
                return results
            except Exception:
                if attempt + 1 == attempts or not self._recover():
                    raise

    def _recover(self) -> bool:
        """Builds again, on the living workers, the shards of workers that
        are gone; False when no shard was lost (the error was another)."""
        # A worker that died a moment ago may still be listed by the
        # scheduler, which notices a death only after a while: the hosts that
        # do not answer count as gone already.
        gone = _unanswering(self._hosts)
        hosts = _hosts(self.client, {w: a for w, a in self._hosts.items() if w not in gone}, gone, wait=True)
        lost = [shard for shard in self.shards if shard.worker not in hosts]
        if not lost:
            return False
        self._hosts = hosts
        workers = sorted(hosts)
        name = self.model_class.__name__
        refitted = []
        for shard in lost:
            shard.worker = workers[shard.number % len(workers)]
            host = hosts[shard.worker]
            if shard.path is not None:
                host.load(shard.number, name, shard.path, self._mmap, shard.checksum,
                          shard.saved_documents).result()
            elif self._statistics is not None and shard.source is not None:
                host.fit(shard.number, name, self.counts, self.params, shard.source).result()
            else:
                raise RuntimeError(f"shard {shard.number} was lost and has neither index file nor partition")
            # The documents added and removed since, made again.
            for method, argument in shard.changes:
                host.change(shard.number, method, pickle.dumps(argument, protocol=pickle.HIGHEST_PROTOCOL)).result()
            if self._statistics is not None:
                refitted.append(shard)
        for shard in refitted:
            hosts[shard.worker].reweight([shard.number], self._statistics).result()
        return True

    # --- Closing.

    def close(self) -> None:
        """Drops the shards; shuts down the cluster fit() or load() started."""
        for host in self._hosts.values():
            try:
                host.drop().result()
            except Exception:
                pass  # a worker gone meanwhile holds nothing
        self._hosts = {}
        _close(self.client, self._cluster)

    def __enter__(self) -> "ShardedModel":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _read_manifest(manifest: Any, folder: str) -> tuple[type, list[tuple[str, int, str | None]]]:
    """The class and, per shard, the path, document count and checksum (None
    in format 1) of a manifest, checked: a known format, a model class of the
    module, and shard files named inside the folder (no path, no '..', no
    symlink leading out of it), each once."""
    def refuse(what: str) -> NoReturn:
        raise ValueError(f"{os.path.join(folder, _MANIFEST)}: {what}")

    if not isinstance(manifest, dict):
        refuse("not a manifest")
    version = manifest.get("format")
    if type(version) is not int or version not in _READABLE_FORMATS:
        refuse(f"unknown format {version!r} (this version reads formats "
               f"{', '.join(map(str, _READABLE_FORMATS))})")
    name = manifest.get("class")
    model_class = getattr(quorvex, name, None) if isinstance(name, str) else None
    if not (isinstance(model_class, type) and issubclass(model_class, quorvex.Base)):
        refuse(f"{name!r} is not a quorvex model class")
    if type(manifest.get("counts")) is not bool:
        refuse("'counts' is not true or false")
    shards = manifest.get("shards")
    if not isinstance(shards, list) or not shards:
        refuse("no shards listed")
    real_folder = os.path.realpath(folder)
    entries: list[tuple[str, int, str | None]] = []
    seen: set[str] = set()
    for number, entry in enumerate(shards):
        if not isinstance(entry, dict):
            refuse(f"shard {number} is not described")
        file, documents, checksum = entry.get("file"), entry.get("documents"), entry.get("checksum")
        if (not isinstance(file, str) or file in ("", ".", "..") or "\0" in file
                or os.path.basename(file) != file or (os.altsep and os.altsep in file)):
            refuse(f"shard {number}: {file!r} is not a file name inside the folder")
        path = os.path.join(folder, file)
        if os.path.dirname(os.path.realpath(path)) != real_folder:
            refuse(f"shard {number}: {file!r} leads out of the folder")
        if file in seen:
            refuse(f"shard {number}: {file!r} is listed twice")
        seen.add(file)
        if type(documents) is not int or documents < 0:
            refuse(f"shard {number}: {documents!r} is not a document count")
        if version >= 2:
            if (not isinstance(checksum, str) or len(checksum) != 16
                    or any(c not in "0123456789abcdef" for c in checksum)):
                refuse(f"shard {number}: {checksum!r} is not an index file checksum")
        else:
            checksum = None
        entries.append((path, documents, checksum))
    return model_class, entries


def _connect(client: Any) -> tuple[Any, Any]:
    """The client to use, and the cluster this module started (or None)."""
    if client is not None:
        return client, None
    from dask.distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    return Client(cluster), cluster


def _close(client: Any, cluster: Any) -> None:
    """Closes the client and cluster this module started, nothing else."""
    if cluster is None:
        return
    client.close()
    cluster.close()


# How long a host may take to answer the probe of a recovery, and how long a
# recovery waits for a worker when the cluster has none left (its nannies
# start workers again after a death).
_PROBE_SECONDS = 10.0
_WORKER_WAIT_SECONDS = 30.0


def _unanswering(hosts: dict) -> set:
    """The workers among `hosts` whose ShardHost does not answer a probe."""
    probes = {}
    gone = set()
    for worker, host in hosts.items():
        try:
            probes[worker] = host.statistics([])
        except Exception:
            gone.add(worker)
    for worker, probe in probes.items():
        try:
            probe.result(timeout=_PROBE_SECONDS)
        except Exception:
            gone.add(worker)
    return gone


def _hosts(client: Any, known: dict | None = None, gone: set | frozenset = frozenset(),
           wait: bool = False) -> dict:
    """A ShardHost actor on every living worker: those of `known` that still
    live, and new ones on the other workers, leaving out the workers `gone`;
    with `wait`, for up to _WORKER_WAIT_SECONDS until there is one."""
    deadline = time.monotonic() + (_WORKER_WAIT_SECONDS if wait else 0.0)
    while True:
        workers = sorted(w for w in client.scheduler_info()["workers"] if w not in gone)
        if workers or time.monotonic() >= deadline:
            break
        time.sleep(0.2)
    if not workers:
        raise RuntimeError("the Dask cluster has no workers")
    hosts = {w: a for w, a in (known or {}).items() if w in workers}
    for worker in workers:
        if worker not in hosts:
            hosts[worker] = client.submit(ShardHost, actor=True, workers=[worker], pure=False).result()
    return hosts


def _is_dask_collection(value: Any) -> bool:
    return hasattr(value, "__dask_graph__")


def _sources(partitions: Any) -> list:
    """One source per shard: a pickled list of documents, or a Dask object or
    callable that produces one on a worker."""
    if _is_dask_collection(partitions) and hasattr(partitions, "to_delayed"):
        return list(partitions.to_delayed())  # a bag: one shard per partition
    sources = []
    for partition in partitions:
        if _is_dask_collection(partition) or callable(partition):
            # Delayed objects and callables run on the worker that fits the shard.
            sources.append(partition)
        else:
            sources.append(pickle.dumps(list(partition), protocol=pickle.HIGHEST_PROTOCOL))
    if not sources:
        raise ValueError("no partitions to fit")
    return sources
