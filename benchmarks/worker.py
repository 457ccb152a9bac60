"""Measures one system on one scenario, in a process of its own.

Run by benchmarks.run, one fresh process per (scenario, system), so that the
peak resident memory belongs to this system alone. Prints progress on stderr
and one line `RESULT {json}` on stdout.
"""

import os

# Single-threaded everywhere, set before numpy or numba is imported; numba
# may start two threads, which bm25s's retrieve(n_threads=2) asks for (every
# other call of it asks for one, and numba then runs one).
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"
os.environ["NUMBA_NUM_THREADS"] = "2"

import argparse  # noqa: E402
import ctypes  # noqa: E402
import gc  # noqa: E402
import json  # noqa: E402
import resource  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

from benchmarks import corpora, systems  # noqa: E402

MB = 1 << 20


def log(msg):
    print(f"  [{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def maxrss_kb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def release_free_memory():
    """Hands memory that is freed but still mapped back to the system (glibc's
    malloc_trim), so that the RSS before fitting counts what is really held."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def reset_peak():
    """Resets VmHWM to the current RSS (Linux); ru_maxrss cannot be reset."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def median_time(opts, fn, *args):
    """Median of up to `repeat` runs; stops early once the runs have used the
    time budget (a single slow pass already averages over many queries)."""
    times = []
    while len(times) < opts.repeat and (not times or sum(times) < opts.budget):
        t, result = timed(fn, *args)
        del result
        times.append(t)
    return statistics.median(times), times


def corpus_stats(corpus):
    vocab = set()
    for doc in corpus:
        vocab.update(doc)
    tokens = sum(len(doc) for doc in corpus)
    return {"docs": len(corpus), "tokens": tokens, "vocab": len(vocab),
            "mean_len": tokens / max(1, len(corpus))}


def measure(opts):
    scenario = corpora.SCENARIOS[opts.scenario]
    system = systems.SYSTEMS[opts.system]()
    out = {"system": system.name, "scenario": scenario.name}
    system.warm_up()
    log(f"{system.name}: building corpus {scenario.name}")
    t, (corpus, queries, source) = timed(corpora.build, scenario)
    if corpus is None:
        out["skip"] = source
        return out
    out["stats"] = stats = corpus_stats(corpus)
    out["source"] = source
    out["build_s"] = t
    reason = system.skip_reason(stats, opts)
    if reason:
        out["skip"] = reason
        return out
    if system.slow:
        queries = queries[:scenario.slow_queries]
    out["queries_timed"] = len(queries)

    # Fit, the first time with memory figures.
    gc.collect()
    release_free_memory()
    rss_before, maxrss_before = systems.status_kb("VmRSS"), maxrss_kb()
    peak_was_reset = reset_peak()
    log(f"{system.name}: fit 1/{opts.repeat} (V={stats['vocab']:,}, N={stats['docs']:,})")
    fit_times = [timed(system.fit, corpus)[0]]
    out["rss_corpus_mb"] = rss_before / 1024
    out["maxrss_before_mb"] = maxrss_before / 1024
    out["peak_mb"] = maxrss_kb() / 1024
    out["fit_mb"] = out["peak_mb"] - out["rss_corpus_mb"]
    out["hwm_mb"] = systems.status_kb("VmHWM") / 1024 if peak_was_reset else None

    while len(fit_times) < opts.repeat and sum(fit_times) < opts.budget:
        system.model = None
        gc.collect()
        log(f"{system.name}: fit {len(fit_times) + 1}/{opts.repeat}")
        fit_times.append(timed(system.fit, corpus)[0])
    out["fit_s"] = statistics.median(fit_times)
    out["fit_all"] = fit_times
    # What the fitted index holds resident: RSS after the last fit, with
    # freed memory handed back, less RSS before it.
    gc.collect()
    release_free_memory()
    out["index_rss_mb"] = (systems.status_kb("VmRSS") - rss_before) / 1024

    # The first query, which pays for what a system builds on first use; it is
    # not part of the timed runs.
    out["fresh_first_query_ms"] = 1000 * timed(system.topk, queries[:1], 10)[0]

    # The answers are checked after the index's memory and the first query
    # are taken: the plain-Python reference leaves objects behind that are
    # not the index's, and the check queries the model.
    sample = queries[:opts.check_queries]
    problems = system.check(corpus, sample)
    if problems:
        out["error"] = f"{system.name} disagrees with the plain-Python BM25:\n" + "\n".join(problems[:10])
        return out
    if problems is not None:
        out["checked"] = len(sample)
        log(f"{system.name}: {len(sample)} queries agree bit for bit with the plain-Python BM25")

    for n in (10, 1000):
        if n > stats["docs"]:
            continue
        log(f"{system.name}: top-{n} x {len(queries)} queries")
        t, times = median_time(opts, system.topk, queries, n)
        out[f"top{n}_qps"] = len(queries) / t
        out[f"top{n}_all"] = times
        # The first pass meets every query term for the first time.
        out[f"top{n}_first_qps"] = len(queries) / times[0]
    try:
        log(f"{system.name}: get_scores x {len(queries)} queries")
        t, times = median_time(opts, system.scores, queries)
        out["scores_ms"] = 1000 * t / len(queries)
        out["scores_all"] = times
    except NotImplementedError:
        pass

    if system.search is not None:
        measure_search(system, queries, stats, opts, out)

    if system.save_index is not None:
        measure_index(system, queries, opts, out)

    reason = system.file_skip_reason(stats, opts)
    if system.save is None:
        pass
    elif reason:
        out["file_note"] = reason
    else:
        with tempfile.TemporaryDirectory(prefix="quorvex-bench-") as tmp:
            path = os.path.join(tmp, "model")
            log(f"{system.name}: save and load")
            out["save_s"], size = timed(system.save, path)
            out["file_mb"] = size / MB
            out["load_s"], out["load_all"] = median_time(opts, system.load, path)
    return out


class all_cpus:
    """Unpins the process for the figures that use two threads, and pins it
    back after."""

    def __enter__(self):
        self.pinned = os.sched_getaffinity(0)
        os.sched_setaffinity(0, range(os.cpu_count() or 1))

    def __exit__(self, *exc):
        os.sched_setaffinity(0, self.pinned)


def measure_search(system, queries, stats, opts, out):
    """Top-10 through search: one native thread, two native threads, two
    Python threads each running the whole batch on the same object, a filter
    allowing a tenth of the documents; and every score as arrays."""
    import threading

    import numpy as np

    n = 10
    if n > stats["docs"]:
        return
    log(f"{system.name}: search top-{n} x {len(queries)} queries, 1 and 2 threads")
    t, times = median_time(opts, system.search, queries, n, 1)
    out["search_qps"] = len(queries) / t

    def two_python_threads():
        threads = [threading.Thread(target=system.search, args=(queries, n, 1)) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    # Two threads need two CPUs, and a thread of an unpinned process can run
    # slower than a pinned one (1.6x in one measurement on a 15-CPU virtual
    # machine): the speedups compare them with one thread unpinned too, the
    # three measured in turn (so that the machine's drift falls on each
    # alike). Unpinned figures spread more than pinned ones, hence more runs.
    rounds = max(opts.repeat, 9)
    one, two, py2 = [], [], []
    with all_cpus():
        while len(one) < rounds and (not one or sum(one) + sum(two) + sum(py2) < 3 * opts.budget):
            one.append(timed(system.search, queries, n, 1)[0])
            two.append(timed(system.search, queries, n, 2)[0])
            py2.append(timed(two_python_threads)[0])

        def small_calls():
            # A service's calls: the batch as calls of 10 queries, back to
            # back, each on two threads.
            for start in range(0, len(queries), 10):
                system.search(queries[start:start + 10], n, 2)

        out["search_small_t2_qps"] = len(queries) / median_time(opts, small_calls)[0]
    one_t, two_t, py2_t = (statistics.median(x) for x in (one, two, py2))
    out["search_t1_all_qps"] = len(queries) / one_t
    out["search_t2_qps"] = len(queries) / two_t
    out["search_py2_qps"] = 2 * len(queries) / py2_t
    out["t2_speedup"] = one_t / two_t
    out["py2_speedup"] = 2 * one_t / py2_t
    allowed = np.sort(np.random.default_rng(7).choice(stats["docs"], stats["docs"] // 10, replace=False))
    try:
        log(f"{system.name}: search top-{n} with a filter of {len(allowed):,} documents")
        t, times = median_time(opts, system.search, queries, n, 1, allowed)
        out["filter10_qps"] = len(queries) / t
    except NotImplementedError:
        pass
    try:
        log(f"{system.name}: scores as arrays x {len(queries)} queries")
        t, times = median_time(opts, system.array_scores, queries)
        out["array_scores_ms"] = 1000 * t / len(queries)
        t, times = median_time(opts, system.array_scores, queries, 1)
        out["array_scores_one_ms"] = 1000 * t / len(queries)
    except NotImplementedError:
        pass


def measure_index(system, queries, opts, out):
    """The compact index: its size, the time to write it, to read it and to map
    it, the memory a mapped load makes resident, and the first query after it
    (against a query on the fitted model, out["top10_qps"])."""
    with tempfile.TemporaryDirectory(prefix="quorvex-bench-index-") as tmp:
        path = os.path.join(tmp, "index")
        log(f"{system.name}: index save and loads")
        out["index_save_s"], size = timed(system.save_index, path)
        out["index_mb"] = size / MB
        out["load_read_ms"] = 1000 * median_time(opts, system.load_index, path, False)[0]
        out["load_mmap_ms"] = 1000 * median_time(opts, system.load_index, path, True)[0]
        gc.collect()
        release_free_memory()
        before = systems.status_kb("VmRSS")
        mapped = system.load_index(path, True)
        out["mapped_rss_mb"] = (systems.status_kb("VmRSS") - before) / 1024
        out["first_query_ms"] = 1000 * timed(system.topk_with, mapped, queries[:1], 10)[0]
        del mapped


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--scenario", required=True, choices=sorted(corpora.SCENARIOS))
    p.add_argument("--system", required=True, choices=sorted(systems.SYSTEMS))
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--budget", type=float, default=20.0)
    p.add_argument("--dense-limit-gb", type=float, default=8.0)
    p.add_argument("--file-limit", type=float, default=30e6)
    p.add_argument("--check-queries", type=int, default=8)
    p.add_argument("--cpu", type=int, default=-1, help="pin to this CPU (-1: do not pin)")
    opts = p.parse_args(argv)
    if opts.cpu >= 0:
        os.sched_setaffinity(0, {opts.cpu})
    out = measure(opts)
    print("RESULT " + json.dumps(out), flush=True)
    return 3 if "error" in out else 0


if __name__ == "__main__":
    sys.exit(main())
