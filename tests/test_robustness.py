"""Inconsistent hand-written tables raise a Python exception and never crash the
interpreter. Each case runs in a child process, so a crash fails its test instead
of ending the whole run."""

import subprocess
import sys
import textwrap

import pytest

SETUP = """
import quorvex
TOY = [["a", "b", "a"], ["b", "c"], ["c"]]
def fitted(cls="BM25"):
    m = getattr(quorvex, cls)()
    m.set_model(TOY)
    return m
"""

# (name, statements that build the object `m`, the failing call, expected exception)
CASES = [
    ("short-weight-vector-scores", "m = fitted(); m.tf = {'a': [1.0]}", "m.get_scores([['a']])", "IndexError"),
    ("short-weight-vector-topk", "m = fitted(); m.doc_n = 10", "m.get_topk([['c']], 1)", "IndexError"),
    ("short-weight-vector-docs", "m = fitted(); m.tf = {'c': []}",
     "m.get_topk_docs([['c']], ['p', 'q', 'r'], 1)", "IndexError"),
    ("short-docs", "m = fitted()", "m.get_topk_docs([['c']], ['p'], 2)", "IndexError"),
    ("short-dict-docs", "m = quorvex.BM25F(); m.set_model([TOY])",
     "m.get_topk_docs([['c']], [{'t': 'p'}], 3)", "IndexError"),
    ("huge-doc-n", "m = quorvex.Base(); m.doc_n = 2**64 - 1", "m.get_scores([['a']])", "(ValueError, MemoryError)"),
    ("short-dl-bm25", "m = fitted(); m.dl = [1]", "m.set_tf(1.5, 0.75)", "IndexError"),
    ("short-freq-bm11", "m = fitted('BM11'); m.freq = [{}]", "m.set_tf(1.5)", "IndexError"),
    ("short-dl-tfidf", "m = fitted('TFIDF'); m.doc_n = 2**64 - 1", "m.set_tf()", "IndexError"),
    ("short-dl-bm25t", "m = fitted('BM25T'); m.dl = []", "m.set_tf(1.5, 0.75, 0.05, 100)", "IndexError"),
    ("short-dl-bm25plus", "m = fitted('BM25Plus'); m.freq = []", "m.set_tf(1.5, 0.75, 1.0)", "IndexError"),
    ("bm25f-unequal-fields", "m = quorvex.BM25F()", "m.set_model([[['a'], ['b']], [['c']]])", "ValueError"),
    ("bm25f-field-n-beyond-fields", "m = quorvex.BM25F(); m.set_model([TOY])",
     "m.set_tf(2, 1.5, [0.75, 0.75], [1.0, 1.0])", "ValueError"),
    ("bm25f-field-n-beyond-b", "m = quorvex.BM25F(); m.set_model([TOY, TOY])",
     "m.set_tf(2, 1.5, [0.75], [1.0, 1.0])", "ValueError"),
    ("bm25f-short-field-dl", "m = quorvex.BM25F(); m.set_model([TOY]); m.field_dl = [[1]]",
     "m.set_tf(1, 1.5, [0.75], [1.0])", "IndexError"),
    ("bm25f-short-field-freq", "m = quorvex.BM25F(); m.set_model([TOY]); m.field_freq = [[{}]]",
     "m.set_tf(1, 1.5, [0.75], [1.0])", "IndexError"),
    ("bm25f-short-tf", "m = quorvex.BM25F(); m.set_model([TOY]); m.tf = {'z': [0.5]}",
     "m.set_tf(1, 1.5, [0.75], [1.0])", "IndexError"),
    # The queries are read in place after every argument converted; an argument
    # whose conversion runs Python code can change them in between.
    ("queries-changed-during-call",
     "m = fitted(); q = [['a', 'c'], ['b']]\n"
     "class Shrink:\n"
     "    def __index__(self):\n"
     "        q.clear()\n"
     "        return 1",
     "m.get_topk(q, Shrink())", "RuntimeError"),
    ("tokens-changed-during-call",
     "m = fitted(); q = [['a', 'c']]\n"
     "class Swap:\n"
     "    def __index__(self):\n"
     "        q[0][1] = 7\n"
     "        return 1",
     "m.get_topk(q, Swap())", "RuntimeError"),
    ("corpus-changed-during-call",
     "m = quorvex.BM25(); c = [['a', 'b'], ['c']]\n"
     "class Grow:\n"
     "    def __float__(self):\n"
     "        c[1] = 'not a document'\n"
     "        return 1.5",
     "m.set_model(c, Grow())", "RuntimeError"),
]


@pytest.mark.parametrize("name, build, call, expected", CASES, ids=[c[0] for c in CASES])
def test_inconsistent_tables_raise_without_crashing(name, build, call, expected):
    code = SETUP + build + textwrap.dedent(f"""
        before = (m.doc_n, m.dl, m.df, m.idf, m.tf, m.freq)
        try:
            {call}
        except {expected} as error:
            assert str(error), "the message must say what was wrong"
            assert (m.doc_n, m.dl, m.df, m.idf, m.tf, m.freq) == before, "a refused call changed the model"
            print("raised", type(error).__name__, error)
        else:
            raise SystemExit("no exception")
    """)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, f"exit {child.returncode}\n{child.stdout}\n{child.stderr}"
    assert child.stdout.startswith("raised")
