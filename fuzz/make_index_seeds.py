"""Seeds for the index-file and pickle fuzzers: small index files of every class
in both count modes, as the module writes them, and the same objects pickled
with every protocol (0 to 5; the larger ones from 1).

The objects cover what the reader has tables for: postings of one block and of
several (a term of every document, counts of 16 and more, a full block packed
vertically, a position index), empty documents, explicit weight columns
written by hand, the analyzer section of a model fitted from texts, BM25F's
field tables, a fresh object that was never fitted. The version 2 files of
tests/data/v2 are copied beside them, so that the conversion of old files is
fuzzed too. Usage: make_index_seeds.py INDEX_FOLDER PICKLE_FOLDER
"""

import os
import pickle
import shutil
import sys

import quorvex

HERE = os.path.dirname(os.path.abspath(__file__))
OLD_FILES = os.path.join(HERE, "..", "tests", "data", "v2")

SMALL = [["a", "b", "a"], [], ["café", "b"], ["c"] * 17 + ["a"]]
# A term in every document (several blocks, a position index), counts from 1
# to 40 (weights by count past the dense table), and a rarer term.
LONG = [["a"] * (1 + i % 40) + (["z"] if i % 7 == 0 else []) + [f"t{i % 5}"] for i in range(300)]
FIELDS = [SMALL, SMALL[::-1]]

PARAMETERS = {
    "TFIDF": (),
    "BM25": (1.2, 0.75),
    "BM11": (1.2,),
    "BM15": (1.2,),
    "BM25L": (1.2, 0.75, 0.5),
    "BM25Plus": (1.2, 0.75, 0.5),
    "BM25T": (1.2, 0.75, 0.05, 20),
    "BM25F": (1.2, [0.75, 0.5], [1.0, 2.0]),
}


def fitted(cls, corpus, counts):
    model = getattr(quorvex, cls)(counts=counts)
    if cls == "BM25F":
        fields = corpus if len(corpus) and isinstance(corpus[0][0], list) else [corpus, corpus[::-1]]
        model.set_model(fields, *PARAMETERS[cls])
    else:
        model.set_model(corpus, *PARAMETERS[cls])
    return model


def objects():
    """(name, object) pairs to seed with."""
    for cls in PARAMETERS:
        for counts in (False, True):
            mode = "counts" if counts else "plain"
            yield f"{cls}-{mode}-small", fitted(cls, FIELDS if cls == "BM25F" else SMALL, counts)
            yield f"{cls}-{mode}-long", fitted(cls, LONG, counts)
        yield f"{cls}-fresh", getattr(quorvex, cls)()
    # Explicit columns: a dense one and a sparse one written by hand.
    model = fitted("BM25", SMALL, False)
    tf = model.tf
    tf["b"] = [0.5, 0.0, 2.0, 0.0]
    tf["new"] = [0.0, 0.0, 0.0, 3.0]
    model.tf = tf
    yield "BM25-explicit", model
    # Degenerate parameters: empty documents weigh NaN where b = 1 and avgdl
    # would divide zero by zero.
    model = quorvex.BM25()
    model.set_model([[], ["a"], []], 0.0, 1.0)
    yield "BM25-degenerate", model
    # The analyzer section: a pattern, a list of stopwords, no stemmer (which
    # would need PyStemmer), and the English defaults when PyStemmer is there.
    texts = ["The first text, about cats.", "A second TEXT about dogs and cats", ""]
    analyzers = [quorvex.Analyzer(pattern=r"\w+", stopwords=["about", "the"], stemmer=None, min_length=2,
                                  max_length=10)]
    try:
        import Stemmer  # noqa: F401

        analyzers.append(quorvex.Analyzer())
    except ImportError:
        pass
    for i, analyzer in enumerate(analyzers):
        for cls in ("BM25", "TFIDF"):
            model = getattr(quorvex, cls)(counts=bool(i))
            model.fit_texts(texts, analyzer)
            yield f"{cls}-analyzer{i}", model
    model = quorvex.BM25F()
    model.fit_texts([["title one", "body of one"], ["title two", "body two"]], analyzers[0])
    yield "BM25F-analyzer", model


def main(index_folder, pickle_folder):
    os.makedirs(index_folder, exist_ok=True)
    os.makedirs(pickle_folder, exist_ok=True)
    for name, model in objects():
        model.save_index(os.path.join(index_folder, f"{name}.idx"))
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            if protocol == 0 and name.endswith("-long"):
                continue  # four times the bytes of protocol 1, past the fuzzer's input size
            with open(os.path.join(pickle_folder, f"{name}-p{protocol}.pkl"), "wb") as f:
                pickle.dump(model, f, protocol=protocol)
    for name in sorted(os.listdir(OLD_FILES)):
        if name.endswith(".idx"):
            shutil.copyfile(os.path.join(OLD_FILES, name), os.path.join(index_folder, f"v2-{name}"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
