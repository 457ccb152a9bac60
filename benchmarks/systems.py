"""The three systems behind one small interface.

Each system is used the way its own documentation shows, on the same list of
lists of `str` tokens, with k1 = 1.5 and b = 0.75:

- quorvex: `BM25().set_model(corpus, k=1.5, b=0.75)`; the whole query batch goes
  to one `get_topk` / `get_scores` call, whose results are Python lists.
- bm25s: `BM25(k1=1.5, b=0.75, backend="numba")` (its default "lucene" variant),
  `index(corpus)` and `retrieve(queries, k=n, n_threads=1)` with the token lists
  as they are: bm25s builds its own vocabulary and maps the tokens to ids inside
  `index` and `retrieve`, so that conversion is counted, as quorvex's string
  handling is. Results are numpy arrays. `get_scores` takes one query.
- rank_bm25: `BM25Okapi(corpus, k1=1.5, b=0.75)`; `get_scores` per query, then
  numpy argpartition and argsort for the top n, counted in its time.

The environment that keeps numba single-threaded is set by the worker before any
of these libraries is imported.
"""

import os
import pickle

import numpy as np

from benchmarks.check import check_quorvex

GIB = 1 << 30


def status_kb(key):
    """A field of /proc/self/status in kB (VmRSS: resident now, VmHWM: peak)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class System:
    name = ""
    slow = False        # timed on the scenario's smaller query sample

    def skip_reason(self, stats, opts):
        """Why this system cannot run the scenario, or None."""
        return None

    def file_skip_reason(self, stats, opts):
        """Why the model file is not measured, or None."""
        return None

    def check(self, corpus, queries):
        """Disagreements with an independent computation of this system's own
        scores, or None when the system is not checked."""
        return None

    def warm_up(self):
        """Import-time and just-in-time compilation costs, paid before timing."""
        corpus = [["a", "b", "a"], ["b", "c"], ["c"], ["d", "a"]]
        self.fit(corpus)
        self.topk([["a", "c"]], 2)
        try:
            self.scores([["a", "c"]])
        except NotImplementedError:
            pass
        self.model = None

    def fit(self, corpus):
        raise NotImplementedError

    def topk(self, queries, n):
        raise NotImplementedError

    def scores(self, queries):
        raise NotImplementedError

    def save(self, path):
        """Write the model under `path`; returns the bytes written."""
        raise NotImplementedError

    def load(self, path):
        raise NotImplementedError

    # A compact index that can be mapped: None where the system has none.
    save_index = None

    # Batch top-n with a choice of threads (and, where the system has one, a
    # filter of allowed document indices): search(queries, n, threads,
    # filter=None). None where the system has none.
    search = None

    def array_scores(self, queries):
        """Every query's score of every document as arrays."""
        raise NotImplementedError

    def load_index(self, path, mmap):
        raise NotImplementedError

    def topk_with(self, model, queries, n):
        """Top-n of a loaded model."""
        raise NotImplementedError


class Quorvex(System):
    name = "quorvex"

    def __init__(self):
        import quorvex
        self.module = quorvex
        self.model = None
        if not hasattr(quorvex.Base, "save_index"):   # a build from before index files
            self.save_index = None
        if not hasattr(quorvex.Base, "search"):       # a build from before search()
            self.search = None

    def skip_reason(self, stats, opts):
        dense = stats["vocab"] * stats["docs"] * 8
        if dense > opts.dense_limit_gb * GIB and self.stores_dense():
            return (f"dense weights need V x N x 8 bytes = {dense / GIB:,.0f} GiB "
                    f"> {opts.dense_limit_gb:g} GiB (V={stats['vocab']:,}, N={stats['docs']:,})")
        return None

    def stores_dense(self):
        """Whether this build keeps a weight for every (term, document) pair:
        4,000 one-word documents of distinct words take 128 MB of weights so."""
        before = status_kb("VmRSS")
        probe = self.module.BM25()
        probe.set_model([[f"w{i}"] for i in range(4000)], k=1.5, b=0.75)
        grown = status_kb("VmRSS") - before
        del probe
        return grown > 64 * 1024

    def file_skip_reason(self, stats, opts):
        cells = stats["vocab"] * stats["docs"]
        if cells > opts.file_limit:
            return (f"n/a: dense file ~9 x V x N bytes = {9 * cells / GIB:,.1f} GiB "
                    f"(V x N = {cells / 1e6:,.0f} M > {opts.file_limit / 1e6:,.0f} M)")
        return None

    def check(self, corpus, queries):
        return check_quorvex(self.model, corpus, queries)

    def fit(self, corpus):
        self.model = self.module.BM25()
        self.model.set_model(corpus, k=1.5, b=0.75)

    def topk(self, queries, n):
        return self.model.get_topk(queries, n)

    def scores(self, queries):
        # One call per batch of queries, batches sized so that a call returns at
        # most about 5 million Python floats.
        step = max(1, 5_000_000 // max(1, self.model.doc_n))
        for start in range(0, len(queries), step):
            self.model.get_scores(queries[start:start + step])

    def search(self, queries, n, threads=1, filter=None):
        return self.model.search(queries, k=n, filter=filter, threads=threads)

    def array_scores(self, queries, step=None):
        if not hasattr(self.model, "scores"):
            raise NotImplementedError
        # Batches of at most about 50 million scores (400 MB) per call, or
        # `step` queries a call.
        step = step or max(1, 50_000_000 // max(1, self.model.doc_n))
        for start in range(0, len(queries), step):
            self.model.scores(queries[start:start + step])

    def save(self, path):
        self.model.save_model(path)
        return os.path.getsize(path)

    def load(self, path):
        fresh = self.module.BM25()
        fresh.load_model(path)
        return fresh

    def save_index(self, path):
        self.model.save_index(path)
        return os.path.getsize(path)

    def load_index(self, path, mmap):
        fresh = self.module.BM25()
        fresh.load_index(path, mmap=mmap)
        return fresh

    def topk_with(self, model, queries, n):
        return model.get_topk(queries, n)


class QuorvexCounts(Quorvex):
    """quorvex's BM25 in count mode: a term weighed by its count in a document."""
    name = "quorvex-counts"

    def check(self, corpus, queries):
        return None  # the plain-Python check is the presence-mode formula

    def fit(self, corpus):
        self.model = self.module.BM25(counts=True)
        self.model.set_model(corpus, k=1.5, b=0.75)

    def load(self, path):
        fresh = self.module.BM25(counts=True)
        fresh.load_model(path)
        return fresh

    def load_index(self, path, mmap):
        fresh = self.module.BM25(counts=True)
        fresh.load_index(path, mmap=mmap)
        return fresh


class Tantivy(System):
    """tantivy-py, an index in memory over the same tokens (joined by spaces and
    split on whitespace again, not lower-cased), searched with its BM25
    (k1 = 1.2, b = 0.75, not configurable): a speed and memory peer, not
    checked for equal scores."""
    name = "tantivy"

    def __init__(self):
        import tantivy
        self.module = tantivy
        self.model = None
        self.searcher = None

    def fit(self, corpus):
        t = self.module
        builder = t.SchemaBuilder()
        builder.add_text_field("body", stored=False, tokenizer_name="ws", index_option="freq")
        schema = builder.build()
        index = t.Index(schema)
        index.register_tokenizer("ws", t.TextAnalyzerBuilder(t.Tokenizer.whitespace()).build())
        writer = index.writer(heap_size=256 * 1024 * 1024, num_threads=1)
        for doc in corpus:
            writer.add_document(t.Document(body=" ".join(doc)))
        writer.commit()
        writer.wait_merging_threads()
        index.reload()
        self.model = index
        self.schema = schema
        self.searcher = index.searcher()

    def _query(self, tokens):
        t = self.module
        clauses = [(t.Occur.Should, t.Query.term_query(self.schema, "body", tok)) for tok in tokens]
        return t.Query.boolean_query(clauses)

    def topk(self, queries, n):
        out = []
        for q in queries:
            out.append(self.searcher.search(self._query(q), n).hits)
        return out

    def scores(self, queries):
        raise NotImplementedError

    save = None
    save_index = None


class Bm25s(System):
    name = "bm25s"

    def __init__(self):
        import bm25s
        self.module = bm25s
        self.model = None

    def fit(self, corpus):
        self.model = self.module.BM25(k1=1.5, b=0.75, backend="numba")
        self.model.index(corpus, show_progress=False)
        if self.model.backend != "numba":       # the figures must be the numba backend's
            raise RuntimeError(f"bm25s runs its {self.model.backend!r} backend, not numba")

    def topk(self, queries, n):
        return self.model.retrieve(queries, k=n, n_threads=1, show_progress=False)

    def scores(self, queries):
        for q in queries:
            self.model.get_scores(q)

    # get_scores returns a numpy array per query already.
    def array_scores(self, queries, step=None):
        self.scores(queries)

    def search(self, queries, n, threads=1, filter=None):
        if filter is not None:
            raise NotImplementedError
        return self.model.retrieve(queries, k=n, n_threads=threads, show_progress=False)

    def save(self, path):
        self.model.save(path, show_progress=False)
        return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))

    def load(self, path):
        return self.module.BM25.load(path, mmap=False, show_progress=False)

    # bm25s's own index format (numpy arrays and JSON, without the corpus) is
    # what quorvex's index files are compared with.
    save_index = save

    def load_index(self, path, mmap):
        return self.module.BM25.load(path, mmap=mmap, show_progress=False)

    def topk_with(self, model, queries, n):
        return model.retrieve(queries, k=n, n_threads=1, show_progress=False)


class RankBm25(System):
    name = "rank_bm25"
    slow = True

    def __init__(self):
        from rank_bm25 import BM25Okapi
        self.cls = BM25Okapi
        self.model = None

    def fit(self, corpus):
        self.model = self.cls(corpus, k1=1.5, b=0.75)

    def topk(self, queries, n):
        out = []
        for q in queries:
            s = self.model.get_scores(q)
            top = np.argpartition(-s, n - 1)[:n] if n < len(s) else np.arange(len(s))
            top = top[np.argsort(-s[top], kind="stable")]
            out.append((s[top], top))
        return out

    def scores(self, queries):
        for q in queries:
            self.model.get_scores(q)

    def save(self, path):
        with open(path, "wb") as f:
            pickle.dump(self.model, f, protocol=pickle.HIGHEST_PROTOCOL)
        return os.path.getsize(path)

    def load(self, path):
        with open(path, "rb") as f:
            return pickle.load(f)


SYSTEMS = {cls.name: cls for cls in (Quorvex, QuorvexCounts, Bm25s, RankBm25, Tantivy)}
