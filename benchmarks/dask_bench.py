"""Sharded quorvex on Dask against one process: fit time, top-10 queries per
second in batches of 1,000, the per-batch overhead, and memory per worker.

    python -m benchmarks.dask_bench                   # the real collection and 2,000,000 synthetic documents
    python -m benchmarks.dask_bench --corpora real --shards 2,4

One process fits and queries a BM25 of the whole collection; then a
LocalCluster of two worker processes (one thread each) holds 2 and 4 shards.
Each worker reads its own shards' documents (a delayed loader: the real
collection from its file, the synthetic one generated chunk by chunk from fixed
seeds), so no corpus crosses the network. Every sharded answer is checked bit
for bit against the single model's before anything is timed.
"""

import argparse
import ctypes
import gc
import os
import pickle
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

from benchmarks import corpora

CHUNK = 50_000          # synthetic documents generated from one seed
SYNTHETIC_DOCS = 2_000_000


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def synthetic_chunk(number):
    """Documents [number * CHUNK, (number + 1) * CHUNK) of the synthetic
    collection: scenario c's law (Zipf s=1.1 over 262,144 words, lognormal
    lengths around 50), each chunk from its own seed."""
    text = corpora.ZipfText()
    rng = np.random.default_rng(1_000_003 + number)
    lengths = np.maximum(1, rng.lognormal(np.log(50), 0.5, CHUNK).astype(int))
    words = text.draw(rng, int(lengths.sum()))
    out, at = [], 0
    for length in lengths:
        out.append(words[at:at + length])
        at += length
    return out


def synthetic_slice(first, last):
    """Documents [first, last) of the synthetic collection (chunk-aligned)."""
    out = []
    for number in range(first // CHUNK, last // CHUNK):
        out.extend(synthetic_chunk(number))
    return out


def real_corpus():
    return corpora.real_corpus(os.path.join(corpora.data_dir(), corpora.REAL_FILE))


def queries_for(name, corpus):
    scenario = corpora.SCENARIOS["real" if name == "real" else "c"]
    if name == "real":
        return corpora.real_queries(scenario, corpus)[:1000]
    return corpora.synthetic_queries(scenario, corpora.ZipfText())[:1000]


def read_pickle(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def trimmed_rss_mb():
    """Resident memory once freed heap is handed back."""
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return rss_mb()


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def measure(name, shard_counts, repeat, folder):
    import quorvex
    import quorvex_dask
    from dask import delayed
    from dask.distributed import Client, LocalCluster

    corpus = real_corpus() if name == "real" else synthetic_slice(0, SYNTHETIC_DOCS)
    total = len(corpus)
    queries = queries_for(name, corpus)
    # Every system reads its documents from pickle files written here, untimed:
    # the whole collection for one process, a slice per shard for the workers.
    whole = os.path.join(folder, "whole.pkl")
    with open(whole, "wb") as f:
        pickle.dump(corpus, f, protocol=pickle.HIGHEST_PROTOCOL)
    # Shards of equal numbers of tokens, consecutive documents each: the real
    # collection's parts differ much in length and vocabulary.
    tokens = np.cumsum([len(d) for d in corpus])
    layouts = {}
    for shards in shard_counts:
        cuts = [0] + [int(np.searchsorted(tokens, tokens[-1] * i / shards)) for i in range(1, shards)] + [total]
        layouts[shards] = []
        for i in range(shards):
            path = os.path.join(folder, f"{shards}-{i}.pkl")
            with open(path, "wb") as f:
                pickle.dump(corpus[cuts[i]:cuts[i + 1]], f, protocol=pickle.HIGHEST_PROTOCOL)
            layouts[shards].append(path)
    del corpus
    rows = []

    before = trimmed_rss_mb()
    single = quorvex.BM25()
    fit_s, _ = timed(lambda: single.set_model(read_pickle(whole)))
    single_mb = trimmed_rss_mb() - before
    times = [timed(single.get_topk, queries, 10)[0] for _ in range(repeat)]
    want = single.get_topk(queries, 10)
    rows.append(("1 process", fit_s, len(queries) / statistics.median(times), None, single_mb, None))
    del single
    gc.collect()

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      memory_limit=0) as cluster, Client(cluster) as client:
        client.run(lambda: sys.path.insert(0, os.getcwd()))
        for shards in shard_counts:
            loaders = [delayed(read_pickle)(path) for path in layouts[shards]]
            base = client.run(trimmed_rss_mb)
            fit_s, model = timed(quorvex_dask.ShardedModel.fit, client, quorvex.BM25, loaders)
            grown = {w: mb - base[w] for w, mb in client.run(trimmed_rss_mb).items()}
            if model.get_topk(queries, 10) != want:
                raise SystemExit(f"{shards} shards disagree with the single model")
            times = [timed(model.get_topk, queries, 10)[0] for _ in range(repeat)]
            overhead = statistics.median(timed(model.get_topk, [["no-such-word"]], 10)[0] for _ in range(30))
            rows.append((f"{shards} shards", fit_s, len(queries) / statistics.median(times), overhead * 1000,
                         max(grown.values()), sorted(grown.values())))
            model.close()
            del model
    return total, rows


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--corpora", default="real,synthetic")
    p.add_argument("--shards", default="2,4")
    p.add_argument("--repeat", type=int, default=3)
    opts = p.parse_args(argv)
    if corpora.data_dir() is None and "real" in opts.corpora:
        print("the real collection is absent (set QUORVEX_DATA or place ../shared/data): skipped")
        opts.corpora = ",".join(c for c in opts.corpora.split(",") if c != "real")
    shard_counts = [int(s) for s in opts.shards.split(",")]
    for name in [c for c in opts.corpora.split(",") if c]:
        started = time.perf_counter()
        folder = tempfile.mkdtemp(prefix="quorvex-dask-bench-")
        try:
            total, rows = measure(name, shard_counts, opts.repeat, folder)
        finally:
            shutil.rmtree(folder)
        print(f"\n{name}: {total:,} documents, BM25, top-10 in batches of 1,000 queries")
        print(f"{'':<12}{'fit s':>10}{'top-10 q/s':>14}{'batch ms':>12}{'model MB/proc':>16}   per worker MB")
        for label, fit_s, qps, overhead, model_mb, workers in rows:
            rss = "" if workers is None else ", ".join(f"{mb:,.0f}" for mb in workers)
            print(f"{label:<12}{fit_s:>10.2f}{qps:>14,.0f}{'' if overhead is None else f'{overhead:.1f}':>12}"
                  f"{model_mb:>16,.0f}   {rss}")
        print(f"({time.perf_counter() - started:.0f} s. 'fit s' includes reading the documents from a pickle "
              f"file, the whole one in one process, each shard's slice on its worker; 'batch ms' is a batch of "
              f"one query that matches nothing: Dask's cost per batch; 'model MB/proc' is the resident memory "
              f"fitting left in the process, freed heap handed back, the largest of the workers for shards)")


if __name__ == "__main__":
    main()
