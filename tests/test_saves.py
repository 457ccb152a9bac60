"""Saves that never write a file in place, index saves that no other thread can
change halfway, and loads that never wait on a FIFO.

Every save path is checked: index files (written natively), model files and
corpus files (written through the interpreter's file object); all three share
the module's way of replacing a file whole.
"""

import array
import errno
import hashlib
import os
import shutil
import stat
import tempfile

import pytest

import quorvex
from test_hostile import child_report
from test_index import corpus

SAVES = {
    "save_index": lambda model, path: model.save_index(path),
    "save_model": lambda model, path: model.save_model(path),
    "save_corpus": lambda model, path: model.save_corpus(path, ["later"]),
}


def bm25(seed=1, docs=60):
    model = quorvex.BM25()
    model.set_model(corpus(seed=seed, docs=docs))
    return model


# ---------------------------------------------------------------------------
# A folder no temporary file can be made in
# ---------------------------------------------------------------------------

@pytest.fixture
def locked_folder():
    """A folder this process may not create files in, holding one file of each
    kind that it may write. As root, which may write anywhere, the saves run
    in a child that gives up root for the user nobody; the folder is then
    root's and the files nobody's."""
    parent = tempfile.mkdtemp(prefix="quorvex-locked-")
    os.chmod(parent, 0o755)
    folder = os.path.join(parent, "folder")
    os.mkdir(folder)
    model = bm25()
    paths = {"save_index": os.path.join(folder, "model.idx"), "save_model": os.path.join(folder, "model.pkl"),
             "save_corpus": os.path.join(folder, "corpus.pkl")}
    model.save_index(paths["save_index"])
    model.save_model(paths["save_model"])
    model.save_corpus(paths["save_corpus"], ["earlier"])
    for path in paths.values():
        os.chmod(path, 0o666)
        if os.geteuid() == 0:
            os.chown(path, 65534, 65534)
    os.chmod(folder, 0o555)
    yield paths
    os.chmod(folder, 0o755)
    shutil.rmtree(parent)


def contents_of(folder):
    contents = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            contents[name] = f.read()
    return contents


SAVE_AS_NOBODY = """
from test_saves import SAVES, bm25
operation, path = sys.argv[1], sys.argv[2]
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
try:
    SAVES[operation](bm25(seed=2, docs=40), path)
except OSError as error:
    outcome = [type(error).__name__, error.errno, str(error), error.filename]
else:
    outcome = ["saved"]
print(json.dumps(outcome))
"""


@pytest.mark.parametrize("operation", list(SAVES))
def test_save_where_no_temporary_file_can_be_made_is_refused(operation, locked_folder):
    path = locked_folder[operation]
    folder = os.path.dirname(path)
    before = contents_of(folder)
    mapped = quorvex.BM25()
    mapped.load_index(locked_folder["save_index"], mmap=True)
    answer = mapped.get_topk([["w1", "w2"]], 3)

    outcome = child_report(SAVE_AS_NOBODY, operation, path)
    assert outcome[:2] == ["PermissionError", errno.EACCES], outcome
    assert "no temporary file can be created in the folder" in outcome[2] and "never written in place" in outcome[2]
    assert outcome[3] == path
    assert contents_of(folder) == before  # byte for byte, and nothing beside them
    assert mapped.get_topk([["w1", "w2"]], 3) == answer


# ---------------------------------------------------------------------------
# Index saves that fail halfway, and index saves to devices and FIFOs
# ---------------------------------------------------------------------------

FSIZE_IN_CHILD = """
from test_saves import bm25
path = sys.argv[1]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
try:
    bm25(seed=2, docs=8000).save_index(path)
except OSError as error:
    print(json.dumps([error.errno, error.filename]))
else:
    print(json.dumps(["saved", None]))
"""


def test_index_save_beyond_file_size_limit_keeps_earlier_file(tmp_path):
    """A native write that fails part way (EFBIG past the limit, as ENOSPC on
    a full disk) raises about the target and leaves the earlier file whole."""
    path = tmp_path / "model.idx"
    bm25().save_index(str(path))
    contents = path.read_bytes()
    code, filename = child_report(FSIZE_IN_CHILD, path)
    assert (code, filename) == (errno.EFBIG, str(path))
    assert path.read_bytes() == contents
    assert os.listdir(tmp_path) == ["model.idx"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_index_save_to_a_full_device_is_reported():
    with pytest.raises(OSError) as info:
        bm25().save_index("/dev/full")
    assert info.value.errno == errno.ENOSPC


FIFO_SAVE_IN_CHILD = """
import threading
from test_saves import bm25
fifo = sys.argv[1]
model = bm25(seed=3, docs=30000)
received = []
reader = threading.Thread(target=lambda: received.append(open(fifo, "rb").read()))
reader.start()
model.save_index(fifo)
reader.join()
model.save_index("/dev/null")
print(json.dumps([len(received[0]), received[0] == model.__getstate__()]))
"""


def test_index_save_to_a_fifo_lets_its_reader_run(tmp_path):
    """A FIFO is written in place, from a copy the save owns, through a write
    that lets other threads run: a reader in the same process empties the
    pipe while the save fills it (a file larger than the pipe's buffer)."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    size, same = child_report(FIFO_SAVE_IN_CHILD, fifo)
    assert size > 4 * 65536 and same
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and os.listdir(tmp_path) == ["fifo"]


# ---------------------------------------------------------------------------
# Saves while other threads change the object
# ---------------------------------------------------------------------------

def corpus_of(model):
    """The documents of a model, back from its counts (a document's terms in
    their first order of occurrence do not matter to the statistics)."""
    return [[term for term, count in doc.items() for _ in range(count)] for doc in model.freq]


def fingerprint(model):
    """A digest of a BM25's whole state: every property, floats by their bits."""
    def floats(values):
        return array.array("d", values).tobytes()
    parts = [model.doc_n, floats([model.avgdl, model.k, model.b]), model.dl, model.counts,
             sorted((t, floats([v])) for t, v in model.df.items()),
             sorted((t, floats([v])) for t, v in model.idf.items()),
             sorted((t, floats(v)) for t, v in model.tf.items()),
             [sorted(doc.items()) for doc in model.freq]]
    return hashlib.sha256(repr(parts).encode()).hexdigest()


STRESS_IN_CHILD = """
import threading
from test_saves import bm25, corpus_of, fingerprint
folder = sys.argv[1]
sys.setswitchinterval(1e-6)
documents = [corpus_of(bm25(seed=4, docs=3000)), corpus_of(bm25(seed=5, docs=2500))]
# A dense hand-written column of more than a megabyte: a save writes it in
# several pieces, and each write replaces it.
written_tf = {"w1": [float(i) for i in range(150_000)], "odd": [1.0, -0.0]}
# Every state the object can be in: either fit, with its own weights or the
# written ones, with k as set_model left it or as the writer sets it.
states = set()
for docs in documents:
    for tf in (None, written_tf):
        for k in (None, 0.5):
            model = quorvex.BM25()
            model.set_model(docs)
            if tf is not None:
                model.tf = tf
            if k is not None:
                model.k = k
            states.add(fingerprint(model))
shared = quorvex.BM25()
shared.set_model(documents[0])
done = threading.Event()
changes = [0]

def change():
    i = 0
    while not done.is_set():
        shared.set_model(documents[i % 2])
        shared.tf = written_tf
        shared.k = 0.5
        changes[0] += 1
        i += 1

saved, failed = [], []

def save(worker):
    for i in range(12):
        path = os.path.join(folder, f"{worker}-{i}.idx")
        try:
            shared.save_index(path)
            saved.append(path)
            saved.append(pickle.dumps(shared))
        except Exception as error:
            failed.append(repr(error))

changers = [threading.Thread(target=change) for _ in range(2)]
savers = [threading.Thread(target=save, args=(w,)) for w in range(2)]
for t in changers + savers:
    t.start()
for t in savers:
    t.join()
done.set()
for t in changers:
    t.join()
unmatched = []
for item in saved:
    loaded = quorvex.BM25()
    try:
        if isinstance(item, bytes):
            loaded = pickle.loads(item)
        else:
            loaded.load_index(item)
        if fingerprint(loaded) not in states:
            unmatched.append("a state the object never had")
    except Exception as error:
        unmatched.append(repr(error))
print(json.dumps({"saved": len(saved), "failed": failed, "unmatched": unmatched, "changes": changes[0]}))
"""


def test_saves_while_other_threads_change_the_object(tmp_path):
    """Two threads refit the object and write its properties while two others
    save and pickle it: every save that reports success loads, and holds one
    state the object had, whole."""
    report = child_report(STRESS_IN_CHILD, tmp_path)
    assert report["failed"] == [] and report["unmatched"] == []
    assert report["saved"] == 2 * 2 * 12
    assert report["changes"] > 0


# ---------------------------------------------------------------------------
# Loads of FIFOs and devices
# ---------------------------------------------------------------------------

FIFO_LOAD_IN_CHILD = """
from test_saves import bm25
fifo = sys.argv[1]
model = bm25()
before = model.get_topk([["w1"]], 3), model.tf
outcome = []
for target in (fifo, "/dev/zero", os.path.dirname(fifo)):
    for mapped in (False, True):
        try:
            model.load_index(target, mmap=mapped)
        except OSError as error:
            outcome.append([type(error).__name__, error.errno, str(error)])
        else:
            outcome.append(["loaded"])
print(json.dumps([outcome, (model.get_topk([["w1"]], 3), model.tf) == before]))
"""


def test_load_index_refuses_a_fifo_without_waiting_on_it(tmp_path):
    """Opening a FIFO for reading waits for a writer; load_index refuses it
    (and a device, and a folder) before, in both modes, and the object stays
    as it was. A wait would hold the interpreter lock until the child's
    timeout."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    outcome, unchanged = child_report(FIFO_LOAD_IN_CHILD, fifo)
    not_regular = ["OSError", errno.EINVAL]
    assert [o[:2] for o in outcome] == [not_regular] * 4 + [["IsADirectoryError", errno.EISDIR]] * 2
    assert all("Not a regular file" in o[2] for o in outcome[:4])
    assert unchanged


FIFO_PICKLE_LOAD_IN_CHILD = """
import threading
fifo, reader = sys.argv[1], sys.argv[2]
image = {"corpus": ["through the fifo"]} if reader == "load_corpus" else None
if image is None:
    source = quorvex.BM25()
    source.set_model([["a", "b"], ["b"]])
    source.save_model(fifo + ".pkl")
    data = open(fifo + ".pkl", "rb").read()
else:
    data = pickle.dumps(image)
def feed():
    with open(fifo, "wb") as f:  # waits for the reader's open
        f.write(data)
writer = threading.Thread(target=feed)
writer.start()
model = quorvex.BM25()
result = getattr(model, reader)(fifo)
writer.join()
print(json.dumps(result if reader == "load_corpus" else model.tf))
"""


@pytest.mark.parametrize("reader", ["load_model", "load_corpus"])
def test_model_and_corpus_files_read_from_a_fifo_let_threads_run(reader, tmp_path):
    """Model and corpus files may come through a FIFO (read as far as their
    pickle goes): the open that waits for a writer lets other threads run, so
    a writer thread of the same process can feed it."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    result = child_report(FIFO_PICKLE_LOAD_IN_CHILD, fifo, reader)
    if reader == "load_corpus":
        assert result == ["through the fifo"]
    else:
        source = quorvex.BM25()
        source.set_model([["a", "b"], ["b"]])
        assert result == source.tf
