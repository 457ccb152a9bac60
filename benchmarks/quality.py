"""Retrieval quality: nDCG@10 and recall@100 on three test collections.

    python -m benchmarks.quality                          # cranfield, cisi, scifact
    python -m benchmarks.quality --collections cisi
    python -m benchmarks.quality --plot ''                # no picture

Ranks the judged queries of Cranfield, CISI and SciFact (test split), read from
../shared/data/ir, with every quorvex model, once on term presence and once on
term counts ("counts" rows are n/a while the installed module has no count
mode), and with the BM25 variants of rank_bm25 and bm25s. Every system gets the
same token lists, from two tokenisers: lower-case `[a-z0-9]+` ("plain"), and
the same tokens through Snowball's English stemmer ("stemmed"). The top 100 of
each query are scored by trec_eval's measures through pytrec_eval. Prints one
table and writes it to build/quality.md and build/quality.json, and draws
nDCG@10 to docs/quality.png; see benchmarks/README.md, "Quality".
"""

import os

# Single-threaded, as in the speed benchmark; set before numpy or numba is imported.
for _var in ("NUMBA_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import platform  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402

from benchmarks.corpora import TOKEN_RE, data_dir  # noqa: E402
from benchmarks.provenance import commit, version  # noqa: E402

DEPTH = 100                       # documents ranked per query (fewer if the collection is smaller)
TOKENISERS = ("plain", "stemmed")
# trec_eval's measure names, as pytrec_eval reports them, and their headings.
MEASURES = {"ndcg_cut_10": "nDCG@10", "recall_100": "R@100"}
QUORVEX_MODELS = ("TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F")
RANK_BM25_MODELS = ("BM25Okapi", "BM25L", "BM25Plus")
BM25S_METHODS = ("robertson", "lucene", "atire", "bm25l", "bm25+")


@dataclass(frozen=True)
class Collection:
    name: str
    queries: str
    qrels: str
    split: str = ""


COLLECTIONS = {c.name: c for c in (
    Collection("cranfield", "queries.jsonl", "qrels.trec"),       # graded 1-5
    Collection("cisi", "queries.jsonl", "qrels.trec"),
    Collection("scifact", "queries_test.jsonl", "qrels_test.trec", split="test"),
)}


@dataclass
class Judged:
    """A collection's documents and its judged queries, as read from disk."""
    name: str
    doc_ids: list
    titles: list
    texts: list
    query_ids: list               # only the queries that have judgements
    query_texts: list
    qrels: dict                   # query id -> {document id: grade}
    all_queries: int              # judged or not
    split: str = ""


@dataclass
class Tokens:
    """What every system ranks: one collection through one tokeniser."""
    docs: list                    # title + " " + text, tokenised
    titles: list                  # the two fields that BM25F weighs separately
    texts: list
    queries: list
    doc_texts: list = field(default_factory=list)     # the same, untokenised, for systems that analyse text
    query_texts: list = field(default_factory=list)


@dataclass
class Row:
    system: str
    model: str
    mode: str
    ranker: object
    results: dict = field(default_factory=dict)   # (collection, tokeniser) -> {measure: mean}
    note: str = ""
    # Systems that tokenise the text themselves fill one tokeniser's columns:
    # "plain" when they do not stem, "stemmed" when they do.
    tokeniser: str = ""

    @property
    def label(self):
        return f"{self.system} {self.model}"


# ---------------------------------------------------------------------------
# Collections and tokens
# ---------------------------------------------------------------------------

def read_jsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def load(root, c):
    folder = os.path.join(root, "ir", c.name)
    docs = read_jsonl(os.path.join(folder, "docs.jsonl"))
    queries = read_jsonl(os.path.join(folder, c.queries))
    qrels = {}
    with open(os.path.join(folder, c.qrels), encoding="utf-8") as f:
        for line in f:
            if line.strip():
                qid, _, docid, grade = line.split()
                qrels.setdefault(qid, {})[docid] = int(grade)
    asked = {q["id"] for q in queries}
    stray = sorted(set(qrels) - asked)
    if stray:
        raise ValueError(f"{c.name}: {len(stray)} judged query ids are not in {c.queries}: {stray[:5]}")
    judged = [q for q in queries if q["id"] in qrels]
    return Judged(c.name, [d["id"] for d in docs], [d["title"] for d in docs],
                  [d["text"] for d in docs], [q["id"] for q in judged],
                  [q["text"] for q in judged], qrels, len(queries), c.split)


def plain(text):
    return TOKEN_RE.findall(text.lower())


def tokeniser(name):
    if name == "plain":
        return plain
    import Stemmer
    stem = Stemmer.Stemmer("english").stemWords
    return lambda text: stem(plain(text))


def tokenise(judged, tokenise_text):
    return Tokens(docs=[tokenise_text(t + " " + x) for t, x in zip(judged.titles, judged.texts)],
                  titles=[tokenise_text(t) for t in judged.titles],
                  texts=[tokenise_text(x) for x in judged.texts],
                  queries=[tokenise_text(q) for q in judged.query_texts],
                  doc_texts=[t + " " + x for t, x in zip(judged.titles, judged.texts)],
                  query_texts=list(judged.query_texts))


# ---------------------------------------------------------------------------
# Systems: each ranks the queries of a Tokens and returns, per query, the
# indices of its top n documents, best first.
# ---------------------------------------------------------------------------

class QuorvexRanker:
    """A quorvex model with its default set_model parameters; BM25F gets two
    fields, title and text."""

    def __init__(self, name, counts):
        import quorvex
        self.cls = getattr(quorvex, name)
        self.name = name
        self.counts = counts

    def unavailable(self):
        if self.counts and not hasattr(self.cls(), "counts"):
            return "this build of quorvex has no count mode"
        return None

    def rank(self, tokens, n):
        model = self.cls()
        if hasattr(model, "counts"):
            model.counts = self.counts      # presence rows say so too, whatever the default
        if self.name == "BM25F":
            model.set_model([tokens.titles, tokens.texts])
        else:
            model.set_model(tokens.docs)
        return model.get_topk(tokens.queries, n=n)[1]


class RankBm25Ranker:
    """rank_bm25 with its default parameters: get_scores per query, then the
    top n by a stable sort (equal scores by ascending index)."""

    def __init__(self, name):
        import rank_bm25
        self.cls = getattr(rank_bm25, name)

    def unavailable(self):
        return None

    def rank(self, tokens, n):
        import numpy as np
        model = self.cls(tokens.docs)
        return [np.argsort(-model.get_scores(q), kind="stable")[:n].tolist() for q in tokens.queries]


class Bm25sRanker:
    """bm25s with one of its methods and default k1, b and delta, numba backend.
    It is given our tokens as ids of our own vocabulary (its Tokenized form), so
    it neither splits nor stems anything itself."""

    def __init__(self, method):
        import bm25s
        self.module = bm25s
        self.method = method

    def unavailable(self):
        return None

    def rank(self, tokens, n):
        vocab = {}
        ids = [[vocab.setdefault(t, len(vocab)) for t in doc] for doc in tokens.docs]
        known = dict(vocab)     # index() adds its own "" entry to the dict it is given
        model = self.module.BM25(method=self.method, backend="numba")
        model.index(self.module.tokenization.Tokenized(ids=ids, vocab=vocab), show_progress=False)
        # A query with no indexed token is asked as bm25s does itself, with its
        # empty token (every score 0).
        empty = model.vocab_dict[""]
        queries = [[known[t] for t in q if t in known] or [empty] for q in tokens.queries]
        docs, _ = model.retrieve(queries, k=n, n_threads=1, show_progress=False)
        return docs.tolist()


class QuorvexTextRanker:
    """quorvex's BM25 in count mode, fitted from the texts with its own
    analyzer (fit_texts), queries analysed by the model's analyzer."""

    def __init__(self, **options):
        self.options = options

    def unavailable(self):
        import quorvex
        if not hasattr(quorvex, "Analyzer"):
            return "this build of quorvex has no Analyzer"
        if self.options.get("stemmer"):
            try:
                import Stemmer  # noqa: F401
            except ImportError:
                return "PyStemmer is not installed"
        return None

    def rank(self, tokens, n):
        import quorvex
        model = quorvex.BM25(counts=True)
        model.fit_texts(tokens.doc_texts, quorvex.Analyzer(**self.options), progress=False)
        return model.get_topk(model.analyzer(tokens.query_texts), n=n)[1]


class Bm25sQuickstartRanker:
    """bm25s as its quickstart runs it: bm25s.tokenize with English stopwords
    and PyStemmer's English stemmer for the corpus, the stemmer alone for the
    queries, and BM25() with its defaults."""

    def unavailable(self):
        return None

    def rank(self, tokens, n):
        import bm25s
        import Stemmer
        stemmer = Stemmer.Stemmer("english")
        corpus_tokens = bm25s.tokenize(tokens.doc_texts, stopwords="en", stemmer=stemmer, show_progress=False)
        retriever = bm25s.BM25()
        retriever.index(corpus_tokens, show_progress=False)
        query_tokens = bm25s.tokenize(tokens.query_texts, stemmer=stemmer, show_progress=False)
        docs, _ = retriever.retrieve(query_tokens, k=n, n_threads=1, show_progress=False)
        return docs.tolist()


def systems():
    rows = []
    for name in QUORVEX_MODELS:
        for counts in (False, True):
            rows.append(Row("quorvex", name, "counts" if counts else "presence",
                            QuorvexRanker(name, counts)))
    rows += [Row("rank_bm25", name, "counts", RankBm25Ranker(name)) for name in RANK_BM25_MODELS]
    rows += [Row("bm25s", method, "counts", Bm25sRanker(method)) for method in BM25S_METHODS]
    # From text: each system's own tokeniser.
    rows += [
        Row("quorvex", "BM25 Analyzer()", "counts", QuorvexTextRanker(), tokeniser="stemmed"),
        Row("quorvex", "BM25 Analyzer(neutral)", "counts",
            QuorvexTextRanker(stopwords=None, stemmer=None), tokeniser="plain"),
        Row("bm25s", "quickstart", "counts", Bm25sQuickstartRanker(), tokeniser="stemmed"),
    ]
    for row in rows:
        row.note = row.ranker.unavailable() or ""
    return rows


# ---------------------------------------------------------------------------
# Measures
# ---------------------------------------------------------------------------

def evaluate(qrels, query_ids, ranked, doc_ids):
    """Mean of each measure over the judged queries (the keys of `qrels`).

    `ranked[i]` holds the document indices returned for `query_ids[i]`, best
    first. trec_eval orders a run by score and breaks ties by document id, so
    the run it is given scores each document by its rank alone: the system's
    own order, its own tie-breaking included, is what gets measured. A judged
    query with nothing retrieved counts 0, as with trec_eval -c; queries
    without judgements are not counted.
    """
    import pytrec_eval
    run = {}
    for qid, idx in zip(query_ids, ranked):
        run[qid] = {doc_ids[i]: float(len(idx) - r) for r, i in enumerate(idx)}
    evaluator = pytrec_eval.RelevanceEvaluator(qrels, {"ndcg_cut.10", "recall.100"})
    per_query = evaluator.evaluate(run)
    return {m: sum(per_query.get(q, {}).get(m, 0.0) for q in qrels) / len(qrels)
            for m in MEASURES}


# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

def versions():
    v = version
    return (f"quorvex {v('quorvex')} (commit {commit()}), rank_bm25 {v('rank-bm25')}, "
            f"bm25s {v('bm25s')}, numba {v('numba')}, PyStemmer {v('PyStemmer')}, "
            f"pytrec_eval-terrier {v('pytrec-eval-terrier')}; Python {platform.python_version()}")


def describe(judged):
    left = judged.all_queries - len(judged.query_ids)
    split = f" ({judged.split} split)" if judged.split else ""
    if left:
        asked = (f"{len(judged.query_ids):,} of {judged.all_queries:,} queries{split} judged; "
                 f"the {left:,} without judgements left out")
    else:
        asked = f"{len(judged.query_ids):,} queries{split}, all judged"
    return f"{judged.name}: {len(judged.doc_ids):,} documents; {asked}"


def cell(row, column, measure):
    value = row.results.get(column, {}).get(measure)
    return "n/a" if value is None else f"{value:.3f}"


LABEL, MODE, WIDTH = 32, 9, 8


def text_table(rows, columns):
    """Three heading lines (collection, tokeniser, measure), then a line per row."""
    group = WIDTH * len(MEASURES)
    by_collection = {}
    for c, t in columns:
        by_collection.setdefault(c, []).append(t)
    pad = " " * (LABEL + MODE)
    lines = [pad + "".join(f"{c:^{group * len(ts)}}" for c, ts in by_collection.items()),
             pad + "".join(f"{t:^{group}}" for _, t in columns),
             f"{'system':<{LABEL}}{'mode':<{MODE}}"
             + "".join(f"{h:>{WIDTH}}" for _ in columns for h in MEASURES.values())]
    lines.append("-" * len(lines[-1]))
    for row in rows:
        lines.append(f"{row.label:<{LABEL}}{row.mode:<{MODE}}"
                     + "".join(f"{cell(row, col, m):>{WIDTH}}" for col in columns for m in MEASURES))
    return "\n".join(lines)


def markdown_table(rows, columns):
    heads = [f"{c} {t} {h}" for c, t in columns for h in MEASURES.values()]
    lines = ["| system | mode | " + " | ".join(heads) + " |",
             "|---|---|" + "---:|" * len(heads)]
    for row in rows:
        lines.append(f"| {row.label} | {row.mode} | "
                     + " | ".join(cell(row, col, m) for col in columns for m in MEASURES) + " |")
    return "\n".join(lines)


def plot(rows, columns, path):
    """nDCG@10 as horizontal bars, one panel per collection, plain and stemmed
    side by side for every row that was measured."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    shown = [r for r in rows if r.results]
    collections = list(dict.fromkeys(c for c, _ in columns))
    tokenisers = list(dict.fromkeys(t for _, t in columns))
    y = np.arange(len(shown))
    height = 0.8 / len(tokenisers)
    fig, axes = plt.subplots(1, len(collections), sharey=True, squeeze=False,
                             figsize=(4.2 * len(collections) + 2, 0.28 * len(shown) + 1.6))
    for ax, c in zip(axes[0], collections):
        for i, t in enumerate(tokenisers):
            values = [r.results.get((c, t), {}).get("ndcg_cut_10", np.nan) for r in shown]
            ax.barh(y + (i - (len(tokenisers) - 1) / 2) * height, values, height, label=t,
                    color=("tab:blue", "tab:orange")[i % 2])
        ax.set_title(c)
        ax.set_xlabel("nDCG@10")
        ax.set_xlim(0, 1)
        ax.grid(axis="x", alpha=0.3)
    axes[0][0].set_yticks(y, [f"{r.label} ({r.mode})" for r in shown])
    axes[0][0].invert_yaxis()
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="upper right", ncol=len(tokenisers), frameon=False)
    fig.suptitle(f"nDCG@10 of the top {DEPTH}, judged queries (trec_eval)", x=0.02, ha="left")
    fig.tight_layout()
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


# ---------------------------------------------------------------------------

def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--collections", default=",".join(COLLECTIONS),
                   help=f"comma-separated, of {','.join(COLLECTIONS)} (default: all)")
    p.add_argument("--markdown", default=os.path.join("build", "quality.md"),
                   help="where to write the table as markdown ('' for nowhere)")
    p.add_argument("--json", default=os.path.join("build", "quality.json"),
                   help="where to write the measurements ('' for nowhere)")
    p.add_argument("--plot", default=os.path.join("docs", "quality.png"),
                   help="where to draw nDCG@10 ('' for nowhere)")
    opts = p.parse_args(argv)
    names = [c for c in opts.collections.split(",") if c]
    for c in names:
        if c not in COLLECTIONS:
            p.error(f"unknown collection {c!r}")

    started = time.perf_counter()
    print(versions())
    rows = systems()
    count_mode = {r.model: not r.note for r in rows if r.system == "quorvex" and r.mode == "counts"}
    missing = [m for m, has in count_mode.items() if not has]
    if not missing:
        print("quorvex count mode: yes")
    elif len(missing) == len(count_mode):
        print("quorvex count mode: not in this build, so its rows are n/a")
    else:
        print(f"quorvex count mode: not for {', '.join(missing)}, so those rows are n/a")
    print(f"top {DEPTH} per query; nDCG@10 and recall@100 by trec_eval (pytrec_eval), "
          "averaged over the judged queries")
    columns, described = [], {}
    for name in names:
        root = data_dir(os.path.join("ir", name, "docs.jsonl"))
        if root is None:
            print(f"{name}: SKIPPED: ../shared/data/ir/{name} was not found "
                  "(set QUORVEX_DATA to the data folder)")
            continue
        judged = load(root, COLLECTIONS[name])
        described[name] = {"documents": len(judged.doc_ids), "queries": judged.all_queries,
                           "judged": len(judged.query_ids), "split": judged.split or None}
        print(describe(judged))
        n = min(DEPTH, len(judged.doc_ids))
        for t in TOKENISERS:
            t0 = time.perf_counter()
            tokens = tokenise(judged, tokeniser(t))
            columns.append((name, t))
            for row in rows:
                if row.note or (row.tokeniser and row.tokeniser != t):
                    continue
                ranked = row.ranker.rank(tokens, n)
                row.results[(name, t)] = evaluate(judged.qrels, judged.query_ids, ranked, judged.doc_ids)
            print(f"  [{name}/{t}: {time.perf_counter() - t0:.1f} s]", file=sys.stderr, flush=True)
    if not columns:
        print("no collection to rank: nothing measured")
        return 0
    print()
    print(text_table(rows, columns))
    notes = {}
    for r in rows:
        if r.note:
            notes.setdefault(r.note, []).append(f"{r.model} {r.mode}")
    for note, which in notes.items():
        print(f"\nn/a: {', '.join(which)}: {note}")

    if opts.markdown:
        write(opts.markdown, markdown_table(rows, columns) + "\n")
    if opts.json:
        write(opts.json, json.dumps({
            "versions": versions(), "depth": DEPTH, "count_mode": count_mode,
            "collections": described,
            "rows": [{"system": r.system, "model": r.model, "mode": r.mode,
                      "note": r.note or None,
                      "results": {f"{c}/{t}": ({MEASURES[m]: v for m, v in r.results[(c, t)].items()}
                                               if (c, t) in r.results else None)
                                  for c, t in columns}} for r in rows],
        }, indent=1) + "\n")
    if opts.plot:
        plot(rows, columns, opts.plot)
    print(f"\ntotal {time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
