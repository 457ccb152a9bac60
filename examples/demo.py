"""Rank the docstrings of this interpreter's own standard library with quorvex.

The corpus is real text that ships with every Python: the module, class and
function docstrings of the running interpreter's standard library, read from its
source files with `ast` (nothing is imported; see stdlib_corpus.py). The demo shows

1. the corpus statistics that a BM25 model computes (document count, mean
   length, document frequency and idf of a few terms);
2. a BM25 model saved to a file and loaded into a fresh object, a corpus of
   document texts saved and loaded the same way, and the loaded model ranking
   a few natural-language queries;
3. one query ranked by every single-field model side by side;
4. a two-field BM25F model in which a docstring's first line (its title)
   weighs more than the rest of it.
"""

import os
import tempfile
import time

import quorvex
from stdlib_corpus import load_docs, stdlib_dir, tokenize

# Weights are stored densely, one value per (term, document) pair, so the whole
# standard library (about 8,000 docstrings and 10,000 distinct terms, 80 million
# weights per model, and about 3 s just to parse) is too large for a demo that
# fits eight models in a few seconds. It indexes these top-level modules and
# packages instead, chosen to cover files, archives, command lines, concurrency,
# sockets and data formats: about 1,100 docstrings, 3,300 distinct terms and
# 3.6 million weights per model. `_pyio` is the pure-Python `io`, which holds the
# docstrings of `open` and of the stream classes.
MODULES = [
    "_pyio", "os", "shutil", "tempfile", "glob", "fnmatch", "fileinput", "pathlib",
    "gzip", "bz2", "lzma", "zipfile", "tarfile",
    "argparse", "optparse", "getopt", "shlex",
    "threading", "queue", "sched", "subprocess", "concurrent",
    "socket", "socketserver", "selectors",
    "json", "csv", "configparser", "pickle", "base64", "hashlib", "textwrap", "difflib",
]

TERMS = ["the", "file", "thread", "socket", "encoding"]
QUERIES = [
    "open a file for reading",
    "parse command line arguments",
    "compress data with gzip",
    "thread safe queue",
]
COMPARED_QUERY = "thread safe queue"
FIELD_QUERY = "create a temporary directory"


def heading(text):
    print(f"\n{text}\n{'-' * len(text)}")


def show_ranking(scores, indices, docs):
    for score, i in zip(scores, indices):
        print(f"  {score:7.3f}  {docs[i].label}")


def corpus_statistics(tokens):
    heading("1. Corpus statistics (BM25)")
    bm25 = quorvex.BM25()
    bm25.set_model(tokens)
    df, idf = bm25.df, bm25.idf  # each property read copies the whole table
    print(f"documents      {bm25.doc_n}")
    print(f"mean length    {bm25.avgdl:.2f} tokens")
    print(f"distinct terms {len(df)}")
    print(f"{'term':<10}{'df':>6}{'idf':>8}")
    for term in TERMS:
        print(f"{term:<10}{df.get(term, 0):>6.0f}{idf.get(term, float('nan')):>8.3f}")
    return bm25


def save_load_and_query(bm25, docs):
    heading("2. BM25 saved, loaded and queried")
    texts = [f"{d.label}: {d.title}" for d in docs]
    with tempfile.TemporaryDirectory() as tmp:
        model_path = os.path.join(tmp, "bm25.pkl")
        corpus_path = os.path.join(tmp, "texts.pkl")
        bm25.save_model(model_path)
        bm25.save_corpus(corpus_path, texts)
        print(f"model file {os.path.getsize(model_path) / 1e6:.1f} MB, "
              f"corpus file {os.path.getsize(corpus_path) / 1e3:.0f} kB")
        loaded = quorvex.BM25()
        loaded.load_model(model_path)
        loaded_texts = loaded.load_corpus(corpus_path)
    for query in QUERIES:
        print(f'\n"{query}"')
        scores, indices = loaded.get_topk([tokenize(query)])
        show_ranking(scores[0], indices[0], docs)
    print(f'\nget_topk_docs, "{QUERIES[0]}", from the loaded corpus file:')
    for text in loaded.get_topk_docs([tokenize(QUERIES[0])], loaded_texts, n=3)[0]:
        print(f"  {text}")


def compare_models(tokens, docs):
    heading(f'3. "{COMPARED_QUERY}" ranked by every model')
    query = [tokenize(COMPARED_QUERY)]
    # BM25T fits a saturation parameter per term by Newton iteration, the slowest
    # fit here; the fit column shows it stays well within the demo's budget.
    print(f"{'model':<9}{'fit s':>6}  top 3")
    for name in ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]:
        model = getattr(quorvex, name)()
        fit_start = time.perf_counter()
        model.set_model(tokens)  # each model's default parameters
        fit = time.perf_counter() - fit_start
        _, indices = model.get_topk(query, n=3)
        print(f"{name:<9}{fit:>6.2f}  " + ", ".join(docs[i].label for i in indices[0]))


def title_and_body_fields(docs):
    heading("4. BM25F: title field (weight 3) and body field (weight 1)")
    fields = [[tokenize(d.title) for d in docs], [tokenize(d.body) for d in docs]]
    bm25f = quorvex.BM25F()
    bm25f.set_model(fields)  # b=[0.75, 0.75], w=[3.0, 1.0]
    query = [tokenize(FIELD_QUERY)]
    print(f'"{FIELD_QUERY}"')
    scores, indices = bm25f.get_topk(query)
    show_ranking(scores[0], indices[0], docs)
    print("get_topk_docs with {title, label} documents:")
    records = [{"title": d.title, "label": d.label} for d in docs]
    for record in bm25f.get_topk_docs(query, records, n=3)[0]:
        print(f"  {record['label']}: {record['title']}")


def main():
    start = time.perf_counter()
    docs = load_docs(MODULES)
    tokens = [tokenize(f"{d.title}\n{d.body}") for d in docs]
    print(f"Indexing {len(docs)} docstrings of {len(MODULES)} standard library modules and packages")
    print(f"parsed with ast from {stdlib_dir()} in {time.perf_counter() - start:.2f} s")

    save_load_and_query(corpus_statistics(tokens), docs)
    compare_models(tokens, docs)
    title_and_body_fields(docs)

    print(f"\nFinished in {time.perf_counter() - start:.2f} s")


if __name__ == "__main__":
    main()
