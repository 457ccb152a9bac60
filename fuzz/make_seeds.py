"""Seeds for the file-reader fuzzer: small model files of every class and a corpus
file, as the module writes them, and the same contents pickled with every protocol
(0 to 5), so that the text opcodes of protocol 0 and the frames of 4 and 5 are there
to mutate. Usage: make_seeds.py FOLDER"""

import os
import pickle
import sys

import quorvex

CORPUS = [["a", "b", "a"], [], ["café", "b"]]
FITS = {
    "TFIDF": lambda m: m.set_model(CORPUS),
    "BM25": lambda m: m.set_model(CORPUS),
    "BM11": lambda m: m.set_model(CORPUS),
    "BM15": lambda m: m.set_model(CORPUS),
    "BM25L": lambda m: m.set_model(CORPUS),
    "BM25Plus": lambda m: m.set_model(CORPUS),
    "BM25T": lambda m: m.set_model(CORPUS),
    "BM25F": lambda m: m.set_model([CORPUS, CORPUS[::-1]]),
}


def main(folder):
    os.makedirs(folder, exist_ok=True)
    written = []
    for cls, fit in FITS.items():
        model = getattr(quorvex, cls)()
        fit(model)
        written.append((f"{cls}.pkl", model))
    quorvex.Base().save_corpus(os.path.join(folder, "corpus.pkl"), ["first text", "second, café"])
    for name, model in written:
        path = os.path.join(folder, name)
        model.save_model(path)
    for name in sorted(os.listdir(folder)):
        if "-p" in name:
            continue
        with open(os.path.join(folder, name), "rb") as f:
            image = pickle.load(f)
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            stem = name.removesuffix(".pkl")
            with open(os.path.join(folder, f"{stem}-p{protocol}.pkl"), "wb") as f:
                pickle.dump(image, f, protocol=protocol)


if __name__ == "__main__":
    main(sys.argv[1])
