"""Structure-aware fuzzing of the index-file reader (atheris).

Inputs are index files. The custom mutator parses one with tests/index_edit.py
and changes one structured element (a count, an offset, a term id, a block's
bits, a weight, a section's length or type, the block size, the class named in
the header) then writes it back with every checksum recomputed, so that the
change reaches the checks of the tables rather than the checksums; a fifth of
the time, and for inputs that do not parse, libFuzzer's byte mutation runs
instead.

Each input is loaded with load_index, read, mapped and mapped with verify=True,
into an object of the class the header names (a fresh one, or one already
holding a model, which a refused load must leave as it was) and into an object
of another class. What loaded is exercised (fuzz/model_checks.py): queries,
every property, set_tf, save_index and a load of the save, a pickle round
trip, load_model of a valid model file. A file that loads read must load
mapped too, and the mapped object answer every call as the read one.

Allowed: success, or ValueError/OSError refusals (IndexError for a query of a
state whose doc_n is past a column's length). Anything else (another
exception, a failed check, a crash, a sanitizer report, a timeout, memory over
the limit) is a finding. Usage, from `make fuzz`:
fuzz_index.py [libFuzzer options] CORPUS...  (tests/ on PYTHONPATH)
"""

import atexit
import os
import random
import shutil
import sys
import tempfile

try:
    import atheris
except ImportError:  # replaying regressions (tests/test_fuzz_regressions.py) needs no fuzzer
    atheris = None

import quorvex
from index_edit import IndexFile, mutate, mutate_layout
from model_checks import CLASSES, Finding, canonical, exercise, state, valid_model_files

FOLDER = tempfile.mkdtemp(prefix="quorvex-fuzz-index-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
atexit.register(shutil.rmtree, FOLDER, ignore_errors=True)
INPUT = os.path.join(FOLDER, "input.idx")
VALID = valid_model_files(FOLDER)
LOAD_REFUSALS = (ValueError, OSError)


def custom_mutator(data, max_size, seed):
    rng = random.Random(seed)
    if rng.randrange(5) == 0:
        return atheris.Mutate(data, max_size)
    try:
        index_file = IndexFile.parse(data)
        if not index_file.sections:
            return atheris.Mutate(data, max_size)
        for _ in range(1 + (rng.randrange(4) == 0)):
            if rng.randrange(8) == 0:
                mutate_layout(index_file, rng)
            elif index_file.sections:
                mutate(index_file, rng)
        out = index_file.to_bytes()
    except Exception:
        # Not a well-formed file, or sections an earlier change removed or
        # retyped that the table mutators expect: a byte mutation instead.
        return atheris.Mutate(data, max_size)
    return out if len(out) <= max_size else atheris.Mutate(data, max_size)


def header_class(data):
    name = data[16:40].rstrip(b"\0").decode("ascii", "replace") if len(data) >= 40 else ""
    if name in CLASSES:
        return name
    return CLASSES[sum(data[:64]) % len(CLASSES)]


def file_terms(data):
    """Up to 8 of the file's terms, to query with: none when the vocabulary
    sections are missing, of another type or not UTF-8."""
    try:
        return [t.decode() for t in IndexFile.parse(data).terms()[:8]]
    except Exception:
        return []


def load(model, mapped, verify):
    """load_index: True when it loaded; a refused load must leave the object
    as it was."""
    before = state(model)
    try:
        model.load_index(INPUT, mmap=mapped, verify=verify)
        return True
    except LOAD_REFUSALS as error:
        if state(model) != before:
            raise Finding(f"a refused load_index changed the object: {error!r}") from error
        return False


def test_one_input(data):
    # A new file each time, renamed over the last: a mapped object of the
    # previous input may still map the old one, which must never be truncated.
    with open(INPUT + ".new", "wb") as f:
        f.write(data)
    os.replace(INPUT + ".new", INPUT)
    cls = header_class(data)
    wrong = CLASSES[(CLASSES.index(cls) + 1 + (data[-1] % 7 if data else 0)) % len(CLASSES)]
    terms = file_terms(data)

    read = getattr(quorvex, cls)()
    read_record = None
    if load(read, mapped=False, verify=False):
        read_record = exercise(read, terms, FOLDER, VALID, strict=True)
    del read

    # Mapped, into an object that already holds a model.
    path = VALID[cls][0]
    mapped = getattr(quorvex, cls)()
    mapped.load_model(path)
    if load(mapped, mapped=True, verify=False):
        mapped_record = exercise(mapped, terms, FOLDER, VALID, strict=False)
        if read_record is not None and mapped_record != read_record:
            diff = [(a, b) for a, b in zip(read_record, mapped_record) if a != b][:2]
            raise Finding(f"{cls}: a mapped load answers otherwise than a read one: {diff}")
    elif read_record is not None:
        raise Finding(f"{cls}: a file that loads read is refused mapped")
    del mapped

    verified = getattr(quorvex, cls)()
    if load(verified, mapped=True, verify=True):
        if read_record is None:
            raise Finding(f"{cls}: a file refused read loads mapped with verify=True")
        record = exercise(verified, terms, FOLDER, VALID, strict=True)
        if record != read_record:
            raise Finding(f"{cls}: a verified mapped load answers otherwise than a read one")
    elif read_record is not None:
        raise Finding(f"{cls}: a file that loads read is refused mapped with verify=True")
    del verified

    # Another class: refused, or (a file of that class) loaded and readable.
    for mapped_mode in (False, True):
        other = getattr(quorvex, wrong)()
        if load(other, mapped=mapped_mode, verify=False):
            try:
                canonical(state(other))
            except (ValueError, IndexError) as error:
                if not mapped_mode and not isinstance(error, UnicodeDecodeError):
                    raise


def main():
    atheris.Setup(sys.argv, test_one_input, custom_mutator=custom_mutator)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
