"""Adding and removing documents against a refit, on the real corpus.

    python -m benchmarks.updates [--docs N] [--change 1000] [--repeat 3] [--counts]

Fits BM25 (k1 1.5, b 0.75) on the real corpus (../shared/data, as the main
benchmark reads it) and times, each against a refit of the whole collection
(set_model on the resulting corpus, the median of --repeat runs):

- add: add_documents of --change documents (copies of documents drawn with a
  fixed seed) to the fitted model;
- remove: remove_documents of --change indices drawn with a fixed seed. A
  fit with derived weights masks them, and queries answer without them at
  once; the first read of a table (a property, a save) cuts them out of the
  tables;
- remove, settled: the same removal, then that first read (avgdl), which is
  what removing cost before masks.

Every update is checked against the refit (scores of a few queries, bit for
bit). Memory: the index's resident memory (RSS after the fit, freed memory
handed back, less RSS before it) and, for each update, its peak resident
memory above the RSS before it (VmHWM reset before the update), as a share of
the index's: the memory held while updating is (1 + that share) x the
index's.
"""

import argparse
import ctypes
import gc
import os
import random
import statistics
import sys
import time

import quorvex

from benchmarks.corpora import REAL_FILE, data_dir, real_corpus
from benchmarks.systems import status_kb
from benchmarks.worker import reset_peak


def release_free_memory():
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def fitted(corpus, counts):
    model = quorvex.BM25(counts=counts)
    model.set_model(corpus)
    return model


def measure(name, change, corpus_after, corpus, opts, queries):
    """Times `change` on a freshly fitted model (repeat times) and a refit of
    corpus_after; returns the figures."""
    times, peaks = [], []
    for _ in range(opts.repeat):
        model = fitted(corpus, opts.counts)
        gc.collect()
        release_free_memory()
        before = status_kb("VmRSS")
        reset_peak()
        times.append(timed(change, model))
        peaks.append(status_kb("VmHWM") - before)
        del model
    refits = [timed(lambda: fitted(corpus_after, opts.counts)) for _ in range(opts.repeat)]
    model = fitted(corpus, opts.counts)
    change(model)
    if model.get_scores(queries) != fitted(corpus_after, opts.counts).get_scores(queries):
        sys.exit(f"{name}: the updated model does not score as its refit")
    return statistics.median(times), statistics.median(refits), max(peaks)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=int, default=0, help="the first N documents (0: all)")
    parser.add_argument("--change", type=int, default=1000, help="documents added, and removed")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--counts", action="store_true", help="count mode")
    opts = parser.parse_args(argv)
    folder = data_dir()
    if folder is None:
        sys.exit(f"{REAL_FILE} not found (set QUORVEX_DATA)")
    corpus = real_corpus(os.path.join(folder, REAL_FILE))
    if opts.docs:
        corpus = corpus[:opts.docs]
    rng = random.Random(11)
    added = [list(corpus[i]) for i in rng.sample(range(len(corpus)), opts.change)]
    removed = sorted(rng.sample(range(len(corpus)), opts.change))
    gone = set(removed)
    queries = [corpus[i][:3] for i in rng.sample(range(len(corpus)), 20)]

    gc.collect()
    release_free_memory()
    rss_before = status_kb("VmRSS")
    model = fitted(corpus, opts.counts)
    gc.collect()
    release_free_memory()
    index_kb = status_kb("VmRSS") - rss_before
    del model

    print(f"{len(corpus):,} documents, {sum(map(len, corpus)):,} tokens, "
          f"{'counts' if opts.counts else 'presence'}; index {index_kb / 1024:.1f} MB resident")
    print(f"{'change':<24}{'update':>10}{'refit':>10}{'share':>8}{'extra MB':>10}{'extra/index':>13}")
    rows = [
        (f"add {opts.change:,}", lambda m: m.add_documents(added), corpus + added),
        (f"remove {opts.change:,}", lambda m: m.remove_documents(removed),
         [d for i, d in enumerate(corpus) if i not in gone]),
        (f"remove {opts.change:,}, settled", lambda m: (m.remove_documents(removed), m.avgdl),
         [d for i, d in enumerate(corpus) if i not in gone]),
    ]
    for name, change, after in rows:
        update, refit, peak = measure(name, change, after, corpus, opts, queries)
        print(f"{name:<24}{update * 1000:>8.1f}ms{refit:>9.3f}s{update / refit:>8.1%}"
              f"{peak / 1024:>10.1f}{peak / index_kb:>13.2f}")


if __name__ == "__main__":
    main()
