"""From raw text to a fitted count-mode BM25 on the real collection
(../shared/data/bench/bench_all.tsv.gz, 307,804 documents), with English
stopwords and PyStemmer's English stemmer, against bm25s's `tokenize` (same
stemmer, its English stopwords) plus `index`.

    python -m benchmarks.text_fit                   # quorvex threads 1 and 2, then bm25s
    python -m benchmarks.text_fit --repeat 5 --systems quorvex
    python -m benchmarks.text_fit --queries         # queries from text instead

With --queries: the first 100,000 documents are fitted (untimed) and 1,000
query texts (the real scenario's mid-frequency words, joined by spaces) are
answered top-10 from text: quorvex `search_text(texts, k=10)` (one thread)
against bm25s (numba backend) `tokenize` of the texts plus `retrieve(k=10,
n_threads=1)`; the
figure is queries per second over the whole batch, after one untimed batch.

Each system runs in a fresh process per repeat (benchmarks/text_fit.py
--worker), from the texts already in memory as a list of str: what is timed is
the call(s) from that list to a fitted index. Prints the median and every run.
"""

import argparse
import gzip
import json
import os
import statistics
import subprocess
import sys
import time

for _var in ("NUMBA_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

from benchmarks.corpora import REAL_FILE, data_dir  # noqa: E402
from benchmarks.provenance import commit, version  # noqa: E402


def read_texts(path):
    texts = []
    with gzip.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            texts.append(line.rstrip("\n").partition("\t")[2])
    return texts


def run_quorvex(texts, threads):
    import quorvex
    analyzer = quorvex.Analyzer(stopwords="english", stemmer="english")
    quorvex.BM25(counts=True).fit_texts(texts[:100], analyzer, progress=False)   # warm-up: imports
    model = quorvex.BM25(counts=True)
    start = time.perf_counter()
    model.fit_texts(texts, analyzer, threads=threads, progress=False)
    elapsed = time.perf_counter() - start
    return elapsed, {"documents": model.doc_n, "terms": len(model.idf)}


def run_bm25s(texts):
    import bm25s
    import Stemmer
    stemmer = Stemmer.Stemmer("english")
    warm = bm25s.tokenize(texts[:100], stopwords="en", stemmer=stemmer, show_progress=False)
    bm25s.BM25().index(warm, show_progress=False)
    start = time.perf_counter()
    tokens = bm25s.tokenize(texts, stopwords="en", stemmer=stemmer, show_progress=False)
    tokenised = time.perf_counter()
    model = bm25s.BM25()
    model.index(tokens, show_progress=False)
    elapsed = time.perf_counter() - start
    return elapsed, {"tokenize": tokenised - start, "index": elapsed - (tokenised - start),
                     "terms": len(tokens.vocab)}


QUERY_DOCS = 100_000


def query_texts(texts):
    from benchmarks.corpora import SCENARIOS, TOKEN_RE, real_queries
    corpus = [TOKEN_RE.findall(t.lower()) for t in texts]
    return [" ".join(q) for q in real_queries(SCENARIOS["real"], corpus)]


def queries_quorvex(texts, queries):
    import quorvex
    model = quorvex.BM25(counts=True)
    model.fit_texts(texts, quorvex.Analyzer(stopwords="english", stemmer="english"), progress=False)
    model.search_text(queries, k=10)
    start = time.perf_counter()
    model.search_text(queries, k=10)
    return time.perf_counter() - start


def queries_bm25s(texts, queries):
    import bm25s
    import Stemmer
    stemmer = Stemmer.Stemmer("english")
    # Its fastest retrieval, as the main benchmark runs it (numba on one thread).
    model = bm25s.BM25(backend="numba")
    if model.backend != "numba":
        raise RuntimeError(f"bm25s runs its {model.backend!r} backend, not numba")
    model.index(bm25s.tokenize(texts, stopwords="en", stemmer=stemmer, show_progress=False), show_progress=False)

    def answer():
        tokens = bm25s.tokenize(queries, stopwords="en", stemmer=stemmer, show_progress=False)
        model.retrieve(tokens, k=10, n_threads=1, show_progress=False)

    answer()
    start = time.perf_counter()
    answer()
    return time.perf_counter() - start


def worker(system, threads, path, queries_mode=False):
    texts = read_texts(path)
    if queries_mode:
        texts = texts[:QUERY_DOCS]
        queries = query_texts(texts)
        elapsed = (queries_quorvex if system == "quorvex" else queries_bm25s)(texts, queries)
        print(json.dumps({"seconds": elapsed, "qps": len(queries) / elapsed}))
        return
    if system == "quorvex":
        elapsed, extra = run_quorvex(texts, threads)
    else:
        elapsed, extra = run_bm25s(texts)
    print(json.dumps({"seconds": elapsed, **extra}))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--systems", default="quorvex,bm25s")
    p.add_argument("--queries", action="store_true", help="time queries from text instead of the fit")
    p.add_argument("--worker", nargs=2, metavar=("SYSTEM", "THREADS"), help=argparse.SUPPRESS)
    opts = p.parse_args(argv)
    root = data_dir()
    if root is None:
        print("SKIPPED: bench_all.tsv.gz not found (set QUORVEX_DATA to the data folder)")
        return 0
    path = os.path.join(root, REAL_FILE)
    if opts.worker:
        worker(opts.worker[0], int(opts.worker[1]), path, opts.queries)
        return 0
    print(f"quorvex {version('quorvex')} (commit {commit()}), bm25s {version('bm25s')}, "
          f"PyStemmer {version('PyStemmer')}; {os.cpu_count()} cores; load average "
          f"{', '.join(f'{x:.1f}' for x in os.getloadavg())}")
    runs = []
    systems = opts.systems.split(",")
    if opts.queries:
        return main_queries(opts, systems)
    if "quorvex" in systems:
        runs += [("quorvex", 1), ("quorvex", 2)]
    if "bm25s" in systems:
        runs.append(("bm25s", 1))
    medians = {}
    for system, threads in runs:
        results = []
        for _ in range(opts.repeat):
            out = subprocess.run([sys.executable, "-m", "benchmarks.text_fit", "--worker", system, str(threads)],
                                 capture_output=True, text=True, check=True)
            results.append(json.loads(out.stdout.strip().splitlines()[-1]))
        seconds = [r["seconds"] for r in results]
        label = f"{system} threads={threads}" if system == "quorvex" else "bm25s tokenize + index"
        medians[label] = statistics.median(seconds)
        extra = {k: v for k, v in results[-1].items() if k != "seconds"}
        print(f"{label:<26} median {medians[label]:7.2f} s   runs {', '.join(f'{s:.2f}' for s in seconds)}   {extra}")
    one, two = medians.get("quorvex threads=1"), medians.get("quorvex threads=2")
    peer = medians.get("bm25s tokenize + index")
    if one and peer:
        print(f"quorvex threads=1 is {peer / one:.1f}x faster than bm25s")
    if one and two:
        print(f"quorvex threads=2 is {one / two:.2f}x threads=1")
    return 0


def main_queries(opts, systems):
    medians = {}
    for system in [s for s in ("quorvex", "bm25s") if s in systems]:
        rates = []
        for _ in range(opts.repeat):
            out = subprocess.run([sys.executable, "-m", "benchmarks.text_fit", "--queries", "--worker", system, "1"],
                                 capture_output=True, text=True, check=True)
            rates.append(json.loads(out.stdout.strip().splitlines()[-1])["qps"])
        label = "quorvex search_text" if system == "quorvex" else "bm25s tokenize + retrieve"
        medians[system] = statistics.median(rates)
        print(f"{label:<26} top-10 from text, {QUERY_DOCS:,} documents: median {medians[system]:8.0f} q/s   "
              f"runs {', '.join(f'{r:.0f}' for r in rates)}")
    if len(medians) == 2:
        print(f"quorvex is {medians['quorvex'] / medians['bm25s']:.1f}x bm25s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
