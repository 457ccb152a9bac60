"""Hostile files and saves that fail halfway.

A hostile model or corpus file is refused before it costs much: loading it raises
a clear exception, allocates no more than a few times the file's size, runs
nothing, and leaves the model as it was. A save that fails, however it fails,
leaves the earlier file whole and no temporary file beside it.

Loads and killed saves run in a child process under resource limits, so a fault
fails its test instead of exhausting the machine or ending the run.
"""

import errno
import json
import os
import pickle
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import threading

import pytest

import quorvex

# Imported by every child: `cap_address_space(extra)` lets the process grow by
# `extra` bytes from where it stands; an allocation beyond raises MemoryError.
CHILD_SETUP = """
import json, os, pickle, resource, signal, sys
import quorvex

def cap_address_space(extra):
    size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (size + extra, size + extra))
"""


def run_child(code, *args):
    # The child imports the quorvex this process imported, and can import this module.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(quorvex.__file__), os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", CHILD_SETUP + textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=120, env=env)


def child_report(code, *args):
    child = run_child(code, *args)
    assert child.returncode == 0, f"exit {child.returncode}\n{child.stdout}\n{child.stderr}"
    return json.loads(child.stdout.splitlines()[-1])


def fitted_bm25(corpus=(("a", "b"), ("b", "c"))):
    model = quorvex.BM25()
    model.set_model([list(doc) for doc in corpus], k=1.2, b=0.7)
    return model


def image_of(model, where):
    path = where / "image.pkl"
    model.save_model(str(path))
    with open(path, "rb") as f:
        return pickle.load(f)


def binunicode(text):
    data = text.encode()
    return b"X" + len(data).to_bytes(4, "little") + data


def binfloat(value):
    return b"G" + struct.pack(">d", value)


# ---------------------------------------------------------------------------
# Loads that would allocate far beyond the file's size
# ---------------------------------------------------------------------------

def grown_after_sharing(n):
    """A BM25 file whose tf maps n terms to one list, empty where it is shared,
    that the stream fills with n floats afterwards: every term then holds them."""
    stream = [b"\x80\x04}(", binunicode("k"), binfloat(1.5), binunicode("b"), binfloat(0.75),
              binunicode("dl"), b"]", binunicode("avgdl"), binfloat(1.0), binunicode("doc_n"), b"K\x02",
              binunicode("freq"), b"]", binunicode("df"), b"}", binunicode("idf"), b"}",
              binunicode("tf"), b"}(", binunicode("t0"), b"]\x94"]  # the list is memo entry 0
    stream += [binunicode(f"t{i}") + b"h\x00" for i in range(1, n)]  # BINGET 0
    stream += [b"uu", b"h\x00(", binfloat(0.5) * n, b"e0."]  # APPENDS to the list, POP it, STOP
    return b"".join(stream)


def shared_long_term(base):
    term = "x" * 65_536  # one str object: the pickler writes it once, then memo references
    return pickle.dumps({**base, "freq": [{term: 1} for _ in range(20_000)]})


# (name, file contents from the model's own image, words of the expected message)
HOSTILE_LOADS = [
    ("tf terms share one list",
     lambda base: pickle.dumps({**base, "tf": dict.fromkeys([f"t{i}" for i in range(20_000)], [0.5] * 20_000)}),
     "expands to more than"),
    ("freq repeats one dict",
     lambda base: pickle.dumps({**base, "freq": [dict.fromkeys([f"w{i}" for i in range(7_000)], 1)] * 8_000}),
     "expands to more than"),
    ("freq dicts share one long term", shared_long_term, "expands to more than"),
    ("list grown after it was shared", lambda base: grown_after_sharing(20_000), "expands to more than"),
    ("memo index 2**28", lambda base: b"\x80\x04}r" + (2**28).to_bytes(4, "little") + b".",
     "memo index 268435456 at byte 3 is out of range"),
    ("damaged protocol-0 memo index",
     lambda base: pickle.dumps(base, protocol=0).replace(b"\np1\n", b"\np1234567890\n", 1),
     "memo index 1234567890 at byte"),
    ("length claim of 4 GiB", lambda base: b"\x80\x04\x8e" + (2**32).to_bytes(8, "little") + b"x.",
     "BINBYTES8 at byte 2 claims 4294967296 bytes"),
]

LOAD_IN_CHILD = """
path, reader, extra = sys.argv[1], sys.argv[2], int(sys.argv[3])
model = quorvex.BM25()
model.set_model([["q"], ["q", "r"]], k=1.5, b=0.5)
def state():
    return [getattr(model, name) for name in ("k", "b", "doc_n", "avgdl", "dl", "df", "idf", "tf", "freq")]
before = state()
cap_address_space(extra)
try:
    getattr(model, reader)(path)
except Exception as error:
    outcome = [type(error).__name__, str(error)]
else:
    outcome = ["no exception", ""]
print(json.dumps({"outcome": outcome, "unchanged": state() == before}))
"""


@pytest.mark.parametrize("reader", ["load_model", "load_corpus"])
@pytest.mark.parametrize("name, build, words", HOSTILE_LOADS, ids=[case[0] for case in HOSTILE_LOADS])
def test_hostile_file_is_refused_within_its_size(name, build, words, reader, tmp_path):
    path = tmp_path / "hostile.pkl"
    path.write_bytes(build(image_of(fitted_bm25(), tmp_path)))
    # Reading, scanning and refusing take a few times the file's size; each file
    # here made the unpickler or the conversion take gigabytes.
    extra = 16 * 2**20 + 8 * path.stat().st_size
    report = child_report(LOAD_IN_CHILD, path, reader, extra)
    assert report["outcome"][0] == "UnpicklingError", report
    assert words in report["outcome"][1]
    assert report["unchanged"]


def test_device_that_never_ends_is_read_only_as_far_as_its_pickle():
    # /dev/zero starts with an opcode that does not exist: refused after one byte,
    # where reading the whole file first would never end.
    report = child_report(LOAD_IN_CHILD, "/dev/zero", "load_corpus", 16 * 2**20)
    assert report["outcome"] == ["UnpicklingError", "unknown opcode 0x00 at byte 0"]


# ---------------------------------------------------------------------------
# Loads that would run code
# ---------------------------------------------------------------------------

EXTENSION_IN_CHILD = """
import copyreg
path, reader, opcode, code = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
width = {0x82: 1, 0x83: 2, 0x84: 4}[opcode]
ext = bytes([opcode]) + code.to_bytes(width, "little")
# Once the process has resolved the code, the unpickler keeps it in a cache that
# it reads without asking find_class.
copyreg.add_extension("os", "mkdir", code)
assert pickle.loads(b"\\x80\\x02" + ext + b".") is os.mkdir
model = quorvex.BM25()
model.set_model([["q"], ["q", "r"]])
before = [model.doc_n, model.tf, model.freq]
try:
    getattr(model, reader)(path)
except Exception as error:
    outcome = [type(error).__name__, str(error)]
else:
    outcome = ["no exception", ""]
print(json.dumps({"outcome": outcome, "unchanged": [model.doc_n, model.tf, model.freq] == before}))
"""


@pytest.mark.parametrize("reader", ["load_model", "load_corpus"])
@pytest.mark.parametrize("opcode, code", [(0x82, 0xF0), (0x83, 0xF00D), (0x84, 0x7FFF_F00D)],
                         ids=["EXT1", "EXT2", "EXT4"])
def test_extension_code_runs_nothing(opcode, code, reader, tmp_path):
    marker = tmp_path / "made by the file"
    # The module's own model file, protocol 2, with one more key whose value calls
    # the registered function with the marker's path: EXT, the argument tuple, REDUCE.
    stream = pickle.dumps({**image_of(fitted_bm25(), tmp_path), "corpus": ["text"]}, protocol=2)
    assert stream.endswith(b"u.")
    width = {0x82: 1, 0x83: 2, 0x84: 4}[opcode]
    call = bytes([opcode]) + code.to_bytes(width, "little") + binunicode(str(marker)) + b"\x85R"  # TUPLE1 REDUCE
    path = tmp_path / "calls.pkl"
    path.write_bytes(stream[:-1] + binunicode("note") + call + b"s.")  # SETITEM into the file's dict

    report = child_report(EXTENSION_IN_CHILD, path, reader, opcode, code)
    name = {0x82: "EXT1", 0x83: "EXT2", 0x84: "EXT4"}[opcode]
    assert report["outcome"][0] == "UnpicklingError", report
    assert f"opcode {name} at byte " in report["outcome"][1] and "is forbidden" in report["outcome"][1]
    assert report["unchanged"]
    assert not marker.exists()


# ---------------------------------------------------------------------------
# Saves that fail halfway
# ---------------------------------------------------------------------------

def big_corpus(documents=300):
    """A corpus whose model file is a few hundred KB: every term in its own document."""
    return [[f"term{i}", f"word{i}"] for i in range(documents)]


SAVES = {
    "save_model": lambda path: fitted_bm25(big_corpus()).save_model(path),
    "save_corpus": lambda path: quorvex.Base().save_corpus(path, [f"document {i} " * 8 for i in range(20_000)]),
}
SAVE_IN_CHILD_SETUP = """
from test_hostile import SAVES
"""


def earlier_files(where):
    """A small model file and a small corpus file, as the earlier ones."""
    model_path, corpus_path = where / "model.pkl", where / "corpus.pkl"
    fitted_bm25().save_model(str(model_path))
    quorvex.Base().save_corpus(str(corpus_path), ["earlier"])
    return {"save_model": model_path, "save_corpus": corpus_path}


def assert_earlier_intact(path, contents):
    assert path.read_bytes() == contents
    assert sorted(os.listdir(path.parent)) == ["corpus.pkl", "model.pkl"], "a temporary file was left"
    if path.name == "model.pkl":
        model = quorvex.BM25()
        model.load_model(str(path))
        assert model.tf == fitted_bm25().tf
    else:
        assert quorvex.Base().load_corpus(str(path)) == ["earlier"]


FSIZE_IN_CHILD = """
path, operation = sys.argv[1], sys.argv[2]
# Past the limit a write fails with EFBIG, once the signal that would end the
# process is ignored.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
try:
    SAVES[operation](path)
except OSError as error:
    print(json.dumps({"errno": error.errno}))
else:
    print(json.dumps({"errno": None}))
"""


@pytest.mark.parametrize("operation", list(SAVES))
def test_save_beyond_file_size_limit_keeps_earlier_file(operation, tmp_path):
    path = earlier_files(tmp_path)[operation]
    contents = path.read_bytes()
    report = child_report(SAVE_IN_CHILD_SETUP + FSIZE_IN_CHILD, path, operation)
    assert report["errno"] == errno.EFBIG
    assert_earlier_intact(path, contents)


class FailingWrites:
    """A file whose writes run `fail` once `after` bytes went through."""

    def __init__(self, file, after, fail):
        self.file, self.left, self.fail = file, after, fail

    def write(self, data):
        if len(data) > self.left:
            self.fail()
        self.left -= len(data)
        return self.file.write(data)

    def __getattr__(self, name):
        return getattr(self.file, name)


def fail_writes(monkeypatch, after, fail):
    """Makes every file opened for writing fail as `fail` says after `after` bytes."""
    real_open = open

    def opening(file, mode="r", *args, **kwargs):
        opened = real_open(file, mode, *args, **kwargs)
        return FailingWrites(opened, after, fail) if "w" in mode else opened

    monkeypatch.setattr("builtins.open", opening)


def raising(code):
    def fail(*args, **kwargs):
        raise OSError(code, os.strerror(code))
    return fail


# The ways to a temporary file: an unnamed one (O_TMPFILE) given a name at the end;
# a named one where the system has no unnamed files; and the named one again when
# the unnamed one cannot be given a name (the contents are written a second time).
ROUTES = {
    "unnamed": lambda monkeypatch: None,
    "named": lambda monkeypatch: monkeypatch.delattr(os, "O_TMPFILE", raising=False),
    "unnamed, link refused": lambda monkeypatch: monkeypatch.setattr(os, "link", raising(errno.EXDEV)),
}

# (failure, how it is made, the errno the save raises)
FAILURES = [
    ("disk full while writing",  # past the first of the pickler's 64 KiB frames
     lambda monkeypatch: fail_writes(monkeypatch, 100_000, raising(errno.ENOSPC)), errno.ENOSPC),
    ("rename refused", lambda monkeypatch: monkeypatch.setattr(os, "replace", raising(errno.EIO)), errno.EIO),
]


@pytest.mark.parametrize("route", ["unnamed", "named"])
@pytest.mark.parametrize("failure, make_fail, code", FAILURES, ids=[f[0] for f in FAILURES])
@pytest.mark.parametrize("operation", list(SAVES))
def test_failed_save_keeps_earlier_file(operation, failure, make_fail, code, route, tmp_path, monkeypatch):
    path = earlier_files(tmp_path)[operation]
    contents = path.read_bytes()
    ROUTES[route](monkeypatch)
    make_fail(monkeypatch)
    with pytest.raises(OSError) as info:
        SAVES[operation](str(path))
    assert info.value.errno == code
    monkeypatch.undo()
    assert_earlier_intact(path, contents)


KILLED_IN_CHILD = """
path, operation = sys.argv[1], sys.argv[2]
real_open = open
class KilledWhileWriting:
    def __init__(self, file):
        self.file, self.written = file, 0
    def write(self, data):
        if self.written > 0:
            os.kill(os.getpid(), signal.SIGKILL)
        self.written += len(data)
        return self.file.write(data)
    def __getattr__(self, name):
        return getattr(self.file, name)
import builtins
builtins.open = lambda file, mode="r", *a, **k: (
    KilledWhileWriting(real_open(file, mode, *a, **k)) if "w" in mode else real_open(file, mode, *a, **k))
SAVES[operation](path)
"""


@pytest.mark.parametrize("operation", list(SAVES))
def test_save_killed_while_writing_keeps_earlier_file(operation, tmp_path):
    path = earlier_files(tmp_path)[operation]
    contents = path.read_bytes()
    child = run_child(SAVE_IN_CHILD_SETUP + KILLED_IN_CHILD, path, operation)
    assert child.returncode == -signal.SIGKILL, child.stderr
    assert_earlier_intact(path, contents)


# ---------------------------------------------------------------------------
# What a replacement keeps, and what is written in place
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("route", list(ROUTES))
def test_replacement_keeps_mode_and_symlink(route, tmp_path, monkeypatch):
    ROUTES[route](monkeypatch)
    real, link, new = tmp_path / "real.pkl", tmp_path / "link.pkl", tmp_path / "new.pkl"
    quorvex.Base().save_corpus(str(real), ["earlier"])
    real.chmod(0o604)
    link.symlink_to(real.name)
    quorvex.Base().save_corpus(str(link), ["later"])
    quorvex.Base().save_corpus(str(new), ["new"])
    monkeypatch.undo()

    assert link.is_symlink() and os.readlink(link) == real.name
    assert quorvex.Base().load_corpus(str(real)) == ["later"]
    assert stat.S_IMODE(real.stat().st_mode) == 0o604
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(new.stat().st_mode) == 0o666 & ~umask
    assert sorted(os.listdir(tmp_path)) == ["link.pkl", "new.pkl", "real.pkl"]


def test_devices_and_fifos_are_written_in_place(tmp_path):
    quorvex.Base().save_corpus("/dev/null", ["discarded"])
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    quorvex.Base().save_corpus(str(fifo), ["through the fifo"])
    reader.join(timeout=30)
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    assert pickle.loads(received[0]) == {"corpus": ["through the fifo"]}
    assert os.listdir(tmp_path) == ["fifo"]


def test_save_into_missing_folder_names_the_target(tmp_path):
    path = str(tmp_path / "missing" / "model.pkl")
    with pytest.raises(FileNotFoundError) as info:
        fitted_bm25().save_model(path)
    assert info.value.filename == path


# ---------------------------------------------------------------------------
# Legitimate files the bound must not refuse
# ---------------------------------------------------------------------------

LONG_TERMS = [f"{i:03d}" + "long term " * 30 for i in range(20)]  # 303 characters each


@pytest.mark.parametrize("cls, fit", [
    ("BM25", lambda m: m.set_model([LONG_TERMS] * 40)),
    ("BM25F", lambda m: m.set_model([[LONG_TERMS] * 40] * 3)),
], ids=["BM25", "BM25F three fields"])
def test_long_terms_in_every_document_load(cls, fit, tmp_path):
    # Every term recurs in every document (and field): the file refers to it again
    # at each place, and each reference counts a value per 64 bytes of the term.
    writer = getattr(quorvex, cls)()
    fit(writer)
    path = str(tmp_path / "model.pkl")
    writer.save_model(path)
    reader = getattr(quorvex, cls)()
    reader.load_model(path)
    assert reader.tf == writer.tf and reader.idf == writer.idf


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_file_larger_than_a_read_loads(protocol, tmp_path):
    # Reading goes in pieces of 64 KiB and more: opcodes and text lines cut
    # between two pieces are decoded again once the next one arrives.
    writer = fitted_bm25(big_corpus(150))
    path = tmp_path / "model.pkl"
    with open(path, "wb") as f:
        pickle.dump(image_of(writer, tmp_path), f, protocol=protocol)
    assert path.stat().st_size > 4 * 2**16
    reader = quorvex.BM25()
    reader.load_model(str(path))
    assert (reader.tf, reader.freq, reader.idf) == (writer.tf, writer.freq, writer.idf)
