"""Every change to a model completes or leaves it exactly as it was, and the
terms an object no longer uses are given back.

Failures are provoked two ways: an argument whose conversion runs Python code
that changes the corpus after the call has started, and memory running out,
swept over many limits in a child process, so that the allocation that fails
falls at every stage of the change in turn."""

import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import quorvex
from conftest import BASE_PROPERTIES, OWN_PROPERTIES, TOY, TWO_FIELDS
from test_properties import same


def state(model, cls):
    return {name: getattr(model, name) for name in BASE_PROPERTIES + OWN_PROPERTIES[cls]}


class ClearsCorpus:
    """A number whose conversion empties the corpus of the same call, after
    the corpus argument was checked: reading it then raises."""

    def __init__(self, corpus):
        self.corpus = corpus

    def __float__(self):
        self.corpus[0].clear()
        self.corpus[0].append(7)
        return 1.5


FIT_WITH_SABOTAGE = {
    "BM25": lambda m, c: m.set_model(c, k=ClearsCorpus(c)),
    "BM11": lambda m, c: m.set_model(c, ClearsCorpus(c)),
    "BM15": lambda m, c: m.set_model(c, ClearsCorpus(c)),
    "BM25L": lambda m, c: m.set_model(c, 1.2, 0.5, ClearsCorpus(c)),
    "BM25Plus": lambda m, c: m.set_model(c, 1.2, 0.5, ClearsCorpus(c)),
    "BM25T": lambda m, c: m.set_model(c, ClearsCorpus(c)),
}


@pytest.mark.parametrize("cls", list(FIT_WITH_SABOTAGE))
def test_set_model_that_fails_part_way_changes_nothing(cls):
    model = getattr(quorvex, cls)()
    model.set_model(TOY)
    before = state(model, cls)
    corpus = [["x", "y"], ["y", "z", "z"], ["w"]]
    with pytest.raises(RuntimeError, match="changed while it was read"):
        FIT_WITH_SABOTAGE[cls](model, corpus)
    assert same(state(model, cls), before)
    fresh = getattr(quorvex, cls)()
    fresh.set_model(TOY)
    assert same(model.get_topk([["a", "c"], ["b"]], 3), fresh.get_topk([["a", "c"], ["b"]], 3))


def test_bm25f_set_model_that_fails_part_way_changes_nothing():
    model = quorvex.BM25F()
    model.set_model(TWO_FIELDS)
    before = state(model, "BM25F")
    fields = [[["p"], ["q"]], [["r"], ["s"]]]

    class Sabotage:
        def __float__(self):
            fields[1][0].append(3)
            return 1.5

    with pytest.raises(RuntimeError):
        model.set_model(fields, Sabotage())
    assert same(state(model, "BM25F"), before)


# A child process fits and saves what it needs, then runs one change under
# every memory limit from just above its current size upwards: each attempt
# either completes, leaving the state the same change gives without a limit,
# or raises MemoryError and leaves the state it found.
SWEEP = r"""
import ctypes, gc, resource, sys
import quorvex

# Few documents with many distinct terms: tables of thousands of terms (the
# allocations of every change) while every state stays cheap to compare.
def corpus(prefix, docs, width):
    return [[f"{prefix}{d * width // 2 + i}" for i in range(width)] for d in range(docs)]

def fitted(cls, prefix, docs=20, width=1000):
    m = getattr(quorvex, cls)()
    documents = corpus(prefix, docs, width)
    # BM25F: the first ten tokens of each document as a title field.
    m.set_model([[d[:10] for d in documents], [d[10:] for d in documents]] if cls == "BM25F" else documents)
    return m

def snapshot(m, names):
    return repr([getattr(m, n) for n in names])

def vm_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

cls = sys.argv[1]
names = sys.argv[2].split(",")
other = fitted(cls, "y", docs=30)
other.save_model("other.pkl")
TF = other.tf
FREQ = other.freq
CORPUS = corpus("z", 30, 1000)
CHANGES = {
    "load_model": lambda m: m.load_model("other.pkl"),
    "set_model": lambda m: m.set_model(CORPUS),
    "init": lambda m: m.init(CORPUS),
    "write_tf": lambda m: setattr(m, "tf", TF),
    "write_freq": lambda m: setattr(m, "freq", FREQ),
    "add_documents": lambda m: m.add_documents([[d[:10], d[10:]] for d in CORPUS[:5]] if cls == "BM25F"
                                               else CORPUS[:5]),
    "remove_documents": lambda m: m.remove_documents([0, 7, 19]),
    # The first read after a removal, which cuts the masked documents out: a
    # failure keeps them removed.
    "read_after_removal": lambda m: m.avgdl,
}
CHANGES["add_after_removal"] = CHANGES["add_documents"]
# Changes made after a removal (which stays masked): a failure leaves the
# removal in effect.
PREPARE = {name: lambda m: m.remove_documents([0, 7, 19]) for name in ("read_after_removal", "add_after_removal")}
change = CHANGES[sys.argv[3]]
prepare = PREPARE.get(sys.argv[3])
QUERIES = [["x5", "x700"], ["x1500", "x9999"], ["z3", "z20500"]]

expected_model = fitted(cls, "x")
if prepare:
    prepare(expected_model)
    prepared = snapshot(expected_model, names), expected_model.get_scores(QUERIES)
change(expected_model)
expected = snapshot(expected_model, names)
expected_scores = expected_model.get_scores(QUERIES) if prepare else None
del expected_model

outcomes = {"failed": 0, "completed": 0}
kinds = set()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
libc = ctypes.CDLL("libc.so.6")

def attempt(extra):
    # The change on a fresh model with `extra` bytes of address space to
    # spare: its outcome, after checking the state it left.
    m = fitted(cls, "x")
    before = snapshot(m, names)
    if prepare:
        prepare(m)
        before, before_scores = prepared
    # Free heap would serve allocations whatever the limit: give it back first.
    gc.collect()
    libc.malloc_trim(0)
    try:
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + extra, hard))
        try:
            change(m)
            result = "completed"
        except Exception as error:  # MemoryError, or what an allocation failing inside a conversion raises
            result = "failed"
            kinds.add(type(error).__name__)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    if prepare and m.get_scores(QUERIES) != (expected_scores if result == "completed" else before_scores):
        print(f"{extra} bytes to spare: {result}, but queries answer otherwise", flush=True)
        sys.exit(1)
    if snapshot(m, names) != (expected if result == "completed" else before):
        print(f"{extra} bytes to spare: {result}, but the state is neither before nor after", flush=True)
        sys.exit(1)
    outcomes[result] += 1
    return result

# The room the change needs, found by doubling; then limits spread evenly
# below it, each failing at another allocation.
room = 64 * 1024
while attempt(room) == "failed":
    room *= 2
for step in range(24):
    attempt(room * step // 24)
outcomes["kinds"] = sorted(kinds)
print(outcomes)
"""

SWEEPS = [
    ("BM25", "load_model"), ("BM25", "set_model"), ("BM25", "init"), ("BM25", "write_tf"),
    ("BM25", "write_freq"), ("BM25T", "load_model"), ("BM25T", "set_model"), ("BM25F", "load_model"),
    ("BM25", "add_documents"), ("BM25", "remove_documents"), ("BM25T", "remove_documents"),
    ("BM25F", "add_documents"), ("BM25F", "remove_documents"), ("BM25", "read_after_removal"),
    ("BM25", "add_after_removal"),
]


@pytest.mark.address_space_limit
@pytest.mark.parametrize("cls,change", SWEEPS)
def test_change_under_every_memory_limit_completes_or_changes_nothing(tmp_path, cls, change):
    names = ",".join(BASE_PROPERTIES + OWN_PROPERTIES[cls])
    # Large blocks mapped afresh and freed memory given back at once, so that
    # a change needs new memory, which the limit refuses, at every stage.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0", MALLOC_TOP_PAD_="0")
    proc = subprocess.run([sys.executable, "-c", SWEEP, cls, names, change], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    outcomes = eval(proc.stdout.strip().splitlines()[-1])
    # The sweep must have seen both: failures part way, and completion.
    assert outcomes["failed"] > 0 and outcomes["completed"] > 0, outcomes


def test_loading_models_in_turn_keeps_the_vocabulary_to_the_loaded_terms(tmp_path):
    paths = []
    for prefix in "ab":
        model = quorvex.BM25()
        model.set_model([[f"{prefix}{d}-{i}" for i in range(10)] for d in range(300)])
        model.save_model(str(tmp_path / f"{prefix}.pkl"))
        paths.append(str(tmp_path / f"{prefix}.pkl"))
    service = quorvex.BM25()
    for _ in range(20):
        for path in paths:
            service.load_model(path)
            assert service._vocabulary_size == 3000
    assert service.get_topk([["b7-3"]], 1)[1] == [[7]]


def test_property_writes_give_back_the_terms_they_replace():
    model = quorvex.BM25()
    model.set_model(TOY)
    for round_ in range(40):
        model.df = {f"w{round_}-{i}": 1.0 for i in range(2000)}
        live = 3 + 2000  # tf, idf and freq keep a, b, c; df holds this round's terms
        assert model._vocabulary_size <= 2 * live + 1024
    assert model.get_topk([["a"]], 1)[1] == [[0]]
    assert len(model.df) == 2000 and set(model.tf) == {"a", "b", "c"}


@pytest.mark.address_space_limit
def test_bm25f_fields_cost_memory_by_their_own_terms(tmp_path):
    """A model file with one field holding every term and thousands of empty
    fields: each field's tables hold only their own terms, so the model stays
    small (before, fields x vocabulary entries: gigabytes from a small file)."""
    fields = 4000
    vocabulary = [f"t{i}" for i in range(5000)]
    image = {
        "k": 1.5, "b": [0.75] * fields, "w": [1.0] * fields, "doc_n": 1,
        "field_dl": [[len(vocabulary)]] + [[0]] * (fields - 1),
        "field_avgdl": [float(len(vocabulary))] + [0.0] * (fields - 1),
        "field_freq": [[{t: 1 for t in vocabulary}]] + [[{}] for _ in range(fields - 1)],
        "field_df": [{t: 1.0 for t in vocabulary}] + [{} for _ in range(fields - 1)],
        "total_df": {t: 1.0 for t in vocabulary}, "tf": {}, "idf": {},
    }
    path = tmp_path / "fields.pkl"
    with open(path, "wb") as f:
        pickle.dump(image, f)
    script = textwrap.dedent(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
        import quorvex
        m = quorvex.BM25F()
        m.load_model({str(path)!r})
        m.set_tf({fields}, 1.5, [0.75] * {fields}, [1.0] * {fields})
        assert len(m.tf) == {len(vocabulary)}
        print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert proc.stdout.strip() == "ok", proc.stderr[-2000:]


@pytest.mark.address_space_limit
def test_query_of_unknown_terms_needs_no_table_of_documents():
    """doc_n as written (far beyond every table): a query that matches nothing
    ranks without a score per document."""
    script = textwrap.dedent("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
        import quorvex
        m = quorvex.BM25()
        m.doc_n = 2**27
        print(m.get_topk([["unknown"], []], 3))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.stdout.strip() == "([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]], [[0, 1, 2], [0, 1, 2]])", proc.stderr
