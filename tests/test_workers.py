"""The native worker threads that `threads` asks for: kept between calls,
shared by concurrent calls, ended once idle, and made again in a forked
child."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import quorvex

CORPUS = [[f"w{(i * 7 + j * 3) % 40}" for j in range(1 + i % 9)] for i in range(400)]
QUERIES = [[f"w{(q * 5) % 40}", f"w{(q * 11 + 1) % 40}"][: 1 + q % 2] for q in range(120)]


def test_concurrent_batches_on_kept_threads_answer_as_one_thread():
    # Several Python threads each asking for native workers at once: the
    # workers of every batch queue for the same kept threads, some batches
    # finish before a thread comes to their workers, and each answers as on
    # one thread.
    model = quorvex.BM25(counts=True)
    model.set_model(CORPUS)
    expected = model.search(QUERIES, k=7)
    expected_scores = model.scores(QUERIES[:20])
    failures = []

    def run(threads):
        for i in range(15):
            scores, indices = model.search(QUERIES[i:] if i % 2 else QUERIES, k=7, threads=threads)
            start = i if i % 2 else 0
            if not (np.array_equal(scores, expected[0][start:]) and np.array_equal(indices, expected[1][start:])):
                failures.append(("search", threads, i))
            if not np.array_equal(model.scores(QUERIES[:20], threads=threads), expected_scores):
                failures.append(("scores", threads, i))

    callers = [threading.Thread(target=run, args=(threads,)) for threads in (2, 3, 4, 0, 5)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    assert failures == []


def run_script(code):
    # Linux only: threads are counted in /proc/self/task.
    proc = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


PRELUDE = """
import os, time
import numpy  # its own threads (a BLAS's) start at its import, before any count
import quorvex
CORPUS = [[f"w{(i * 7 + j * 3) % 40}" for j in range(1 + i % 9)] for i in range(400)]
QUERIES = [[f"w{(q * 5) % 40}", f"w{(q * 11 + 1) % 40}"][: 1 + q % 2] for q in range(120)]
model = quorvex.BM25()
model.set_model(CORPUS)
expected = model.get_topk(QUERIES, n=5)

def threads_now():
    return len(os.listdir("/proc/self/task"))

def ended(alone, within=30.0):
    # Whether the threads come down to `alone` within `within` seconds.
    deadline = time.monotonic() + within
    while threads_now() > alone:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts threads in /proc")
def test_worker_threads_are_kept_between_calls_and_end_once_idle():
    out = run_script(PRELUDE + """
alone = threads_now()
scores, indices = model.search(QUERIES, k=5, threads=4)
kept = threads_now() - alone
again = model.search(QUERIES, k=5, threads=4)
print(kept, threads_now() - alone, ended(alone),
      (scores.tolist(), indices.tolist()) == expected == (again[0].tolist(), again[1].tolist()))
""")
    kept, still, ended, same = out
    assert kept == "3" and int(still) <= 3 and ended == "True" and same == "True", out


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="forks, and counts threads in /proc")
@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ThreadSanitizer stops a child forked from a threaded process once it starts threads")
def test_a_child_forked_while_workers_wait_starts_workers_of_its_own():
    # The parent's kept threads are not in the child: the child starts its
    # own, and answers as the parent does.
    out = run_script(PRELUDE + """
model.search(QUERIES, k=5, threads=4)
pid = os.fork()
if pid == 0:
    alone = threads_now()
    scores, indices = model.search(QUERIES, k=5, threads=4)
    print(alone, threads_now() - alone, (scores.tolist(), indices.tolist()) == expected, flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
scores, indices = model.search(QUERIES, k=5, threads=4)
print(status, (scores.tolist(), indices.tolist()) == expected)
""")
    alone, started, child_same, status, parent_same = out
    assert alone == "1" and started == "3" and child_same == "True", out
    assert status == "0" and parent_same == "True", out
