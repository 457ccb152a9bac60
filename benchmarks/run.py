"""Runs the benchmark scenarios and prints one table per scenario.

    python -m benchmarks.run                      # scenarios a, b and real
    python -m benchmarks.run --scenarios c        # the 2-million-document one
    python -m benchmarks.run --scenarios a --repeat 5 --systems quorvex,bm25s

Every (scenario, system) pair runs in a fresh worker process (benchmarks.worker),
so that its memory figures are its own; see benchmarks/README.md for what each
column means.
"""

import argparse
import json
import math
import os
import platform
import subprocess
import sys
import time

from benchmarks.corpora import SCENARIOS, STANDARD, ZIPF_S, data_dir
from benchmarks.provenance import commit, version

SYSTEMS = ["quorvex", "quorvex-counts", "bm25s", "tantivy", "rank_bm25"]
REFERENCES = ["bm25s", "tantivy", "rank_bm25"]
SINGLE_THREAD = {v: "1" for v in ("NUMBA_NUM_THREADS", "OMP_NUM_THREADS",
                                   "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}

# (key, heading, kind of ratio): "time" lower is better, "rate" higher
# is better, "size" lower is better, None: no ratio.
def figure(v):
    """Three significant digits (all digits from 100 on), never an exponent."""
    if v >= 100:
        return f"{v:,.0f}"
    if v <= 0:
        return f"{v:g}"
    return f"{v:.{2 - math.floor(math.log10(v))}f}"


COLUMNS = [
    ("fit_s", "fit s", "time"),
    ("index_rss_mb", "index RSS MB", "size"),
    ("top10_first_qps", "top-10 1st q/s", "rate"),
    ("top10_qps", "top-10 q/s", "rate"),
    ("top1000_qps", "top-1000 q/s", "rate"),
    ("scores_ms", "scores ms/q", "time"),
    ("array_scores_ms", "arrays ms/q", "time"),
    ("array_scores_one_ms", "1-q arrays ms/q", "time"),
    ("search_qps", "search q/s", "rate"),
    ("search_t2_qps", "t=2 q/s", "rate"),
    ("search_py2_qps", "2 Py thr q/s", "rate"),
    ("search_t1_all_qps", "t=1 unpin q/s", "rate"),
    ("t2_speedup", "t=2 / t=1", None),
    ("py2_speedup", "2 Py / t=1", None),
    ("search_small_t2_qps", "10-q t=2 q/s", "rate"),
    ("filter10_qps", "10% filter q/s", "rate"),
    ("rss_corpus_mb", "corpus MB", None),
    ("peak_mb", "peak MB", "size"),
    ("fit_mb", "fit MB", "size"),
    ("file_mb", "file MB", "size"),
    ("load_s", "load s", "time"),
    ("index_mb", "index MB", "size"),
    ("index_save_s", "index save s", "time"),
    ("load_read_ms", "read load ms", "time"),
    ("load_mmap_ms", "mmap load ms", "time"),
    ("mapped_rss_mb", "mmap RSS MB", "size"),
    ("first_query_ms", "1st query ms", "time"),
]
# A column one wider than its longest heading ("1-q arrays ms/q"), so that
# headings stay apart.
WIDTH = 1 + max(len(heading) for _, heading, _ in COLUMNS)
LABEL = 20


def run_worker(scenario, system, opts):
    cmd = [sys.executable, "-m", "benchmarks.worker", "--scenario", scenario,
           "--system", system, "--repeat", str(opts.repeat), "--budget", str(opts.budget),
           "--dense-limit-gb", str(opts.dense_limit_gb), "--file-limit", str(opts.file_limit),
           "--cpu", str(opts.cpu)]
    env = dict(os.environ, **SINGLE_THREAD)
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, env=env,
                          cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    return {"system": system, "scenario": scenario,
            "error": f"worker exited with status {proc.returncode} and no result"}


def ratio(value, ref, kind):
    if value is None or ref is None or kind is None or value <= 0 or ref <= 0:
        return ""
    if kind == "rate":
        value, ref = 1 / value, 1 / ref
    better, worse = ("smaller", "larger") if kind == "size" else ("faster", "slower")
    if abs(value / ref - 1) < 0.05:
        return "same"
    factor, word = (ref / value, better) if value < ref else (value / ref, worse)
    return f"{factor:.{1 if factor < 100 else 0}f}x {word}"


def describe(scenario, results):
    stats = next((r["stats"] for r in results if "stats" in r), None)
    s = SCENARIOS[scenario]
    if stats is None:
        return f"Scenario {scenario}"
    kind = "real, bench_all.tsv.gz" if s.real else f"synthetic, Zipf s={ZIPF_S}"
    return (f"Scenario {scenario}: {stats['docs']:,} docs ({kind}), {stats['tokens']:,} tokens "
            f"(mean {stats['mean_len']:.1f}), vocabulary {stats['vocab']:,}; "
            f"{s.queries:,} queries of 2-6 tokens")


def table(scenario, results, repeat):
    lines = [describe(scenario, results), ""]
    head = f"{'system':<{LABEL}}" + "".join(f"{h:>{WIDTH}}" for _, h, _ in COLUMNS)
    lines += [head, "-" * len(head)]
    for r in results:
        if "skip" in r or "error" in r:
            label = "ABORTED" if "error" in r else "skipped"
            lines.append(f"{r['system']:<{LABEL}}{label:>{WIDTH}}  (see notes)")
            continue
        cells = []
        for key, _, _ in COLUMNS:
            v = r.get(key)
            cells.append(f"{'n/a' if v is None else figure(v):>{WIDTH}}")
        lines.append(f"{r['system']:<{LABEL}}" + "".join(cells))
    by_name = {r["system"]: r for r in results if "skip" not in r and "error" not in r}
    for ref in REFERENCES:
        if ref not in by_name or len(by_name) < 2:
            continue
        lines += ["", f"relative to {ref}:"]
        for r in by_name.values():
            if r["system"] == ref:
                continue
            cells = [f"{ratio(r.get(k), by_name[ref].get(k), kind):>{WIDTH}}" for k, _, kind in COLUMNS]
            lines.append(f"{r['system'] + '/' + ref:<{LABEL}}" + "".join(cells))
    notes = []
    for r in results:
        name = r["system"]
        if "error" in r:
            error = r["error"].replace("\n", "\n      ")
            notes.append(f"{name}: !!! ABORTED: {error}")
        if "skip" in r:
            notes.append(f"{name}: skipped: {r['skip']}")
        if "checked" in r:
            notes.append(f"{name}: ranking of {r['checked']} queries checked bit for bit "
                         "(top-10 indices and scores, get_scores) against plain-Python BM25")
        if r.get("queries_timed") and r["queries_timed"] < SCENARIOS[scenario].queries:
            notes.append(f"{name}: queries timed on the first {r['queries_timed']} of the "
                         f"{SCENARIOS[scenario].queries:,} queries")
        if "file_note" in r:
            notes.append(f"{name}: model file {r['file_note']}")
        if "first_query_ms" in r and "fresh_first_query_ms" in r:
            notes.append(f"{name}: first top-10 query {r['first_query_ms']:.3g} ms after a mapped load of its "
                         f"index, {r['fresh_first_query_ms']:.3g} ms on the freshly fitted model (later ones "
                         f"{1000 / r['top10_qps']:.3g} ms on average)")
        if "fit_all" in r:
            runs = {k: len(r[k]) for k in ("fit_all", "top10_all", "top1000_all", "scores_all") if k in r}
            if min(runs.values()) < repeat:
                notes.append(f"{name}: runs per median: fit {runs.get('fit_all')}, top-10 "
                             f"{runs.get('top10_all')}, top-1000 {runs.get('top1000_all')}, "
                             f"scores {runs.get('scores_all')} (time budget reached)")
        hwm = r.get("hwm_mb")
        if hwm and r.get("peak_mb") and abs(r["peak_mb"] - hwm) > 0.02 * hwm + 2:
            notes.append(f"{name}: ru_maxrss {r['peak_mb']:,.0f} MB, but the peak during the fit "
                         f"alone (VmHWM after reset) was {hwm:,.0f} MB")
    if notes:
        lines += ["", "notes:"] + [f"  - {n}" for n in notes]
    return "\n".join(lines)


def versions():
    v = version
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return (f"quorvex {v('quorvex')} (commit {commit()}), bm25s {v('bm25s')}, rank_bm25 "
            f"{v('rank-bm25')}, numba {v('numba')}, numpy {v('numpy')}; Python "
            f"{platform.python_version()}; {cpu}, {os.cpu_count()} CPUs")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--scenarios", default=",".join(STANDARD),
                   help=f"comma-separated, of {','.join(SCENARIOS)} (default: {','.join(STANDARD)})")
    p.add_argument("--systems", default=",".join(SYSTEMS))
    p.add_argument("--repeat", type=int, default=3, help="runs per timed figure; the median is shown")
    p.add_argument("--budget", type=float, default=20.0,
                   help="seconds after which a figure stops repeating (at least one run)")
    p.add_argument("--dense-limit-gb", type=float, default=8.0,
                   help="skip quorvex when its dense weights (V x N x 8 bytes) would exceed this")
    p.add_argument("--file-limit", type=float, default=30e6,
                   help="measure quorvex's dense model file only when V x N is at most this")
    p.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)),
                   help="CPU to pin the workers to (-1: no pinning)")
    p.add_argument("--json", default=os.path.join("build", "bench-results.json"),
                   help="where to write every measurement ('' for nowhere)")
    p.add_argument("--show", metavar="FILE", help="print the tables of an earlier run's --json file")
    opts = p.parse_args(argv)
    if opts.show:
        with open(opts.show) as f:
            for scenario, results in json.load(f).items():
                print(table(scenario, results, opts.repeat) + "\n")
        return 0
    scenarios = [s for s in opts.scenarios.split(",") if s]
    names = [s for s in opts.systems.split(",") if s]
    for s in scenarios:
        if s not in SCENARIOS:
            p.error(f"unknown scenario {s!r}")
    for s in names:
        if s not in SYSTEMS:
            p.error(f"unknown system {s!r}")

    started = time.perf_counter()
    print(versions())
    print(f"single-threaded, workers pinned to CPU {opts.cpu} (but for the columns t=2, 2 Py thr "
          f"and t=1 unpin: search with two native threads, two Python threads each searching, and one "
          f"thread, all three unpinned, in turn; the speedups divide them by t=1 unpin; and 10-q t=2, "
          f"unpinned too); median of up "
          f"to {opts.repeat} runs per figure (fewer once a figure has taken {opts.budget:g} s)\n", flush=True)
    everything, failed = {}, False
    for scenario in scenarios:
        if SCENARIOS[scenario].real and data_dir() is None:
            print(f"Scenario {scenario}: SKIPPED: the real corpus ../shared/data/bench/bench_all.tsv.gz "
                  "was not found (set QUORVEX_DATA to the data folder)\n", flush=True)
            continue
        t0 = time.perf_counter()
        results = []
        for system in names:
            print(f"[{scenario}] {system} ...", file=sys.stderr, flush=True)
            results.append(run_worker(scenario, system, opts))
        failed |= any("error" in r for r in results)
        everything[scenario] = results
        print(table(scenario, results, opts.repeat))
        print(f"\n(scenario {scenario} took {time.perf_counter() - t0:.0f} s)\n", flush=True)
    if opts.json:
        os.makedirs(os.path.dirname(opts.json) or ".", exist_ok=True)
        with open(opts.json, "w") as f:
            json.dump(everything, f, indent=1)
    print(f"total {time.perf_counter() - started:.0f} s")
    if failed:
        print("!!! at least one row was ABORTED: see the notes above", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
