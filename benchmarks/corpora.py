"""The benchmark corpora and their queries.

Synthetic corpora: token ids drawn from a Zipf law (probability of the word of
rank r proportional to 1 / r**ZIPF_S over a vocabulary of VOCAB_SIZE words), with
document lengths drawn from a lognormal law around the scenario's mean length.
The ids are mapped to a fixed vocabulary of distinct pseudo-words, and every
occurrence of a word is the same `str` object, as tokenised text held in memory
is after interning. Everything comes from fixed seeds, so every system (and every
run) gets the same corpus and the same queries.

The real corpus is ../shared/data/bench/bench_all.tsv.gz (see the data folder's
README), read from outside the repository and tokenised here, lower-case
`[a-z0-9]+`, the same for every system; its tokens are interned too.
"""

import gzip
import os
import re
from dataclasses import dataclass

import numpy as np

ZIPF_S = 1.1
VOCAB_SIZE = 1 << 18
LENGTH_SIGMA = 0.5          # sigma of the lognormal document-length law
QUERY_LENGTHS = (2, 6)      # inclusive range of query lengths, drawn uniformly
CHUNK_TOKENS = 1 << 16      # tokens generated at a time, so building a corpus
                            # leaves no large temporary arrays behind

REAL_FILE = os.path.join("bench", "bench_all.tsv.gz")
TOKEN_RE = re.compile(r"[a-z0-9]+")


@dataclass(frozen=True)
class Scenario:
    name: str
    docs: int                 # number of documents (0: the whole real corpus)
    mean_len: float           # mean document length in tokens (synthetic only)
    queries: int
    slow_queries: int         # how many of the queries rank_bm25 is timed on
    seed: int
    real: bool = False


SCENARIOS = {
    "a": Scenario("a", 5_000, 160, 1_000, 1_000, seed=101),
    "b": Scenario("b", 100_000, 90, 1_000, 100, seed=102),
    "c": Scenario("c", 2_000_000, 50, 2_000, 20, seed=103),     # `make bench-large`
    "real": Scenario("real", 0, 0, 1_000, 50, seed=104, real=True),
}
STANDARD = ["a", "b", "real"]


def data_dir(needs=REAL_FILE):
    """The shared data folder holding the file `needs` (a path inside it):
    $QUORVEX_DATA, else ../shared/data beside the repository; None when
    neither holds it."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for path in (os.environ.get("QUORVEX_DATA"),
                 os.path.join(here, "..", "shared", "data")):
        if path and os.path.isfile(os.path.join(path, needs)):
            return os.path.normpath(path)
    return None


# ---------------------------------------------------------------------------
# Synthetic text
# ---------------------------------------------------------------------------

def vocabulary(size=VOCAB_SIZE, seed=7):
    """`size` distinct lower-case pseudo-words of 2 to 12 letters, in rank order."""
    rng = np.random.default_rng(seed)
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", dtype=np.uint8)
    words, seen = [], set()
    while len(words) < size:
        lengths = rng.integers(2, 13, size=size)
        codes = letters[rng.integers(0, 26, size=(size, 12))]
        for row, n in zip(codes, lengths):
            w = row[:n].tobytes().decode("ascii")
            if w not in seen:
                seen.add(w)
                words.append(w)
                if len(words) == size:
                    break
    return words


class ZipfText:
    """Draws words of a fixed vocabulary with Zipf probabilities."""

    def __init__(self, size=VOCAB_SIZE, s=ZIPF_S):
        self.words = np.array(vocabulary(size), dtype=object)
        weights = 1.0 / np.arange(1, size + 1, dtype=np.float64) ** s
        self.cdf = np.cumsum(weights / weights.sum())
        self.cdf[-1] = 1.0

    def draw(self, rng, count):
        """`count` words as a list of shared str objects."""
        ids = np.searchsorted(self.cdf, rng.random(count), side="right")
        return self.words[ids].tolist()


def synthetic_corpus(scenario, text):
    rng = np.random.default_rng(scenario.seed)
    mu = np.log(scenario.mean_len) - LENGTH_SIGMA ** 2 / 2   # so the mean is mean_len
    lengths = np.maximum(1, np.rint(rng.lognormal(mu, LENGTH_SIGMA, scenario.docs))).astype(np.int64)
    corpus, start = [], 0
    while start < len(lengths):
        stop = start + max(1, int(np.searchsorted(np.cumsum(lengths[start:]), CHUNK_TOKENS)))
        stop = min(stop, len(lengths))
        flat = text.draw(rng, int(lengths[start:stop].sum()))
        pos = 0
        for n in lengths[start:stop].tolist():
            corpus.append(flat[pos:pos + n])
            pos += n
        start = stop
    return corpus


def synthetic_queries(scenario, text):
    """Queries drawn from the same Zipf law as the documents."""
    rng = np.random.default_rng(scenario.seed + 1_000_000)
    lo, hi = QUERY_LENGTHS
    return [text.draw(rng, int(n)) for n in rng.integers(lo, hi + 1, size=scenario.queries)]


# ---------------------------------------------------------------------------
# The real collection
# ---------------------------------------------------------------------------

def real_corpus(path):
    """Every document of the file, tokenised lower-case [a-z0-9]+, tokens interned."""
    interned = {}
    corpus = []
    with gzip.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            _, _, text = line.rstrip("\n").partition("\t")
            corpus.append([interned.setdefault(t, t) for t in TOKEN_RE.findall(text.lower())])
    return corpus


def real_queries(scenario, corpus):
    """Mid-frequency words: those in at least N/10,000 and at most N/100 of the
    N documents, sorted, then drawn uniformly with a fixed seed."""
    df = {}
    for doc in corpus:
        for t in set(doc):
            df[t] = df.get(t, 0) + 1
    n = len(corpus)
    pool = sorted(t for t, d in df.items() if n / 10_000 <= d <= n / 100)
    rng = np.random.default_rng(scenario.seed)
    lo, hi = QUERY_LENGTHS
    return [[pool[i] for i in rng.integers(0, len(pool), size=int(k))]
            for k in rng.integers(lo, hi + 1, size=scenario.queries)]


def build(scenario):
    """(corpus, queries, description) of a scenario; corpus is None when the real
    collection is absent."""
    if scenario.real:
        root = data_dir()
        if root is None:
            return None, None, "real corpus absent (set QUORVEX_DATA or place ../shared/data)"
        corpus = real_corpus(os.path.join(root, REAL_FILE))
        return corpus, real_queries(scenario, corpus), "bench_all.tsv.gz"
    text = ZipfText()
    corpus = synthetic_corpus(scenario, text)
    return corpus, synthetic_queries(scenario, text), f"Zipf s={ZIPF_S}"
