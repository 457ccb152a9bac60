"""Agreement of quorvex's BM25 ranking with a plain-Python computation.

Checked before anything is timed, so that a fast wrong answer is never reported.
The two peers use other BM25 variants (other idf and length terms), so their
scores differ from quorvex's by design; only their times are compared.

The plain computation follows the documented evaluation order literally:
  idf(t)   = ln(N + 1) - ln(df(t) + 0.5)                   (two logs, one subtraction)
  w(t, d)  = ((k + 1) * c) / x, with x = d * b; x = x / avgdl; x = x + (1 - b);
             x = x * k; x = x + c, and c = 1.0 when the document holds t (counts
             are not used), 0.0 otherwise
  score    = sum over the query's tokens in query order, repeats included,
             s = idf * w + s, from 0.0
A document lacking t gets w = 0.0 and idf * 0.0 = +0.0 (idf is finite and
positive), and adding +0.0 to a score that is not -0.0 leaves it unchanged, so
only the documents holding a term need visiting; the result is the same double
as the dense sum. Ranking: descending score, equal scores by ascending index.
"""

import math
from array import array


def plain_bm25(corpus, queries, n, k=1.5, b=0.75):
    """(score vectors, top-n index lists) of `queries`."""
    doc_n = len(corpus)
    avgdl = float(sum(len(d) for d in corpus)) / float(doc_n)
    wanted = {t for q in queries for t in q}
    postings = {t: [] for t in wanted}
    for i, doc in enumerate(corpus):
        for t in set(doc):
            if t in postings:
                postings[t].append(i)
    idf = {t: math.log(float(doc_n + 1)) - math.log(float(len(p)) + 0.5)
           for t, p in postings.items() if p}

    def weight(d):
        c = 1.0
        x = float(d) * b
        x = x / avgdl
        x = x + (1 - b)
        x = x * k
        x = x + c
        return ((k + 1) * c) / x

    all_scores, tops = [], []
    for q in queries:
        s = [0.0] * doc_n
        touched = set()
        for t in q:
            if t in idf:
                for i in postings[t]:
                    s[i] = idf[t] * weight(len(corpus[i])) + s[i]
                touched.update(postings[t])
        # Every touched document has a positive score and every other one 0.0,
        # so the untouched ones follow in ascending index.
        top = sorted(touched, key=lambda i: (-s[i], i))[:n]
        rest = (i for i in range(doc_n) if i not in touched)
        while len(top) < n:
            top.append(next(rest))
        all_scores.append(s)
        tops.append(top)
    return all_scores, tops


def bits(values):
    return array("d", values).tobytes()


def check_quorvex(model, corpus, queries, n=10):
    """A list of disagreements (empty when quorvex agrees bit for bit)."""
    want_scores, want_top = plain_bm25(corpus, queries, n)
    got_top_scores, got_top = model.get_topk(queries, n)
    got_scores = model.get_scores(queries)
    problems = []
    for j, q in enumerate(queries):
        want_top_scores = [want_scores[j][i] for i in want_top[j]]
        if list(got_top[j]) != want_top[j]:
            problems.append(f"query {q}: top-{n} indices {list(got_top[j])} != {want_top[j]}")
        if bits(got_top_scores[j]) != bits(want_top_scores):
            problems.append(f"query {q}: top-{n} scores {got_top_scores[j]} != {want_top_scores}")
        if bits(got_scores[j]) != bits(want_scores[j]):
            diff = sum(1 for x, y in zip(got_scores[j], want_scores[j]) if bits([x]) != bits([y]))
            problems.append(f"query {q}: get_scores differs in {diff} of {len(corpus)} documents")
    return problems
