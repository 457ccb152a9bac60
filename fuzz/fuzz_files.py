"""Coverage-guided fuzzing of the model-file and corpus-file readers (atheris).

Each input is written to a file and read, in this process, by load_corpus and by
the load_model of every class, each into a fresh object. A reader may refuse a
file only with the exceptions its interface has; a refused load must leave the
object as it was, and a model that loaded must save and load again to the same
state. Anything else (another exception, a failed check, a crash, a sanitizer
report, a memory limit overrun, a timeout) is a finding that libFuzzer reports
and saves. Usage, from `make fuzz`: fuzz_files.py [libFuzzer options] CORPUS...
"""

import os
import pickle
import sys
import tempfile

import atheris

import quorvex
from model_checks import CLASSES, canonical

PROPERTIES = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"]

# What a reader raises for a file it refuses: the scan's and the unpickler's
# refusals, a missing key, a value of the wrong kind (pybind11's cast error and
# dict()/list() of a value that is neither), a term that is not UTF-8.
REFUSALS = (EOFError, pickle.UnpicklingError, KeyError, TypeError, ValueError, OverflowError)

FOLDER = tempfile.mkdtemp(prefix="quorvex-fuzz-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
INPUT = os.path.join(FOLDER, "input.pkl")
RESAVED = os.path.join(FOLDER, "resaved.pkl")


def state(model):
    return canonical([getattr(model, name) for name in PROPERTIES])


def refused(error):
    if isinstance(error, RuntimeError):
        return str(error).startswith("Unable to cast Python instance")
    return isinstance(error, REFUSALS)


def check_model(cls):
    model = getattr(quorvex, cls)()
    fresh = state(model)
    try:
        model.load_model(INPUT)
    except Exception as error:
        if not refused(error):
            raise
        assert state(model) == fresh, f"{cls}: a refused load changed the model"
        return
    try:
        loaded = state(model)
        model.save_model(RESAVED)
    except UnicodeDecodeError:
        # Terms that came from bytes keys that are not UTF-8: the properties and
        # saving refuse to turn them into str, as for terms set through a property.
        return
    again = getattr(quorvex, cls)()
    again.load_model(RESAVED)
    assert state(again) == loaded, f"{cls}: a loaded model does not load back the same"


def check_corpus():
    try:
        corpus = quorvex.Base().load_corpus(INPUT)
    except Exception as error:
        if not refused(error):
            raise
        return
    assert isinstance(corpus, list)


def test_one_input(data):
    with open(INPUT, "wb") as f:
        f.write(data)
    check_corpus()
    for cls in CLASSES:
        check_model(cls)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
