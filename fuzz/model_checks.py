"""What the index-file and pickle fuzzers do with an object that loaded: every
call that reads what a load gave it, each either answering or refusing as its
interface allows, and the round trips that must give the same object back.

`exercise()` returns a comparable record of what each call answered or how it
refused, so that two loads of the same bytes (read and mapped) can be held to
the same answers. Anything else (another exception, a failed check) raises,
and the fuzzer reports it as a finding.
"""

import os
import pickle
import struct

import quorvex

CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
COMMON = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq", "counts", "analyzer"]
OWN = {
    "Base": [],
    "TFIDF": [],
    "BM25": ["k", "b"],
    "BM11": ["k"],
    "BM15": ["k"],
    "BM25L": ["k", "b", "delta"],
    "BM25Plus": ["k", "b", "delta"],
    "BM25T": ["k", "b", "eps", "max_iter", "optk_set"],
    "BM25F": ["k", "b", "w", "field_avgdl", "field_dl", "total_df", "field_freq"],
}
STRATEGIES = ["automatic", "exhaustive", "maxscore", "direct"]
# BM25T's set_tf runs its fit up to max_iter times per term: a file may hold
# any count, and calling set_tf with four billion is the caller's choice, not
# the reader's fault, so the harness caps what it passes.
MAX_ITER_CAP = 50

# A refusal: damage that a mapped object finds where it first reads (ValueError,
# "Damaged index file"), a term that is not UTF-8 turned into str, a state that
# a call cannot work with (IndexError: doc_n past a column's length, as a
# property write may leave it and a file may therefore hold).
REFUSALS = (ValueError, IndexError)


class Finding(AssertionError):
    pass


def canonical(value):
    """A comparable form of nested plain values: dict entries sorted, floats by
    their bits (NaN equals itself), arrays and analyzers as their contents."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, dict):
        return ("dict", sorted((repr(k), canonical(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return ("list", [canonical(v) for v in value])
    if isinstance(value, quorvex.Analyzer):
        return ("analyzer", canonical(value.config))
    if hasattr(value, "tolist"):
        return ("array", str(getattr(value, "dtype", "")), canonical(value.tolist()))
    return (type(value).__name__, value)


def class_name(model):
    return type(model).__name__


def state(model, keys=None):
    """Every property of the object (or those of `keys`), comparable."""
    names = [n for n in COMMON + OWN[class_name(model)] if keys is None or n in keys]
    return canonical([getattr(model, name) for name in names])


def readable_state(model):
    """Each property's value, or the refusal of reading it."""
    out = []
    for name in COMMON + OWN[class_name(model)]:
        try:
            out.append(canonical(getattr(model, name)))
        except REFUSALS as error:
            out.append(("refused", str(error)))
    return out


def parameters(model):
    """set_tf's arguments: the model's own parameters."""
    name = class_name(model)
    if name in ("TFIDF", "Base"):
        return () if name == "TFIDF" else (1.5, 0.75)
    if name == "BM25T":
        return (model.k, model.b, model.eps, min(model.max_iter, MAX_ITER_CAP))
    if name == "BM25F":
        b = model.b
        return (len(b), model.k, b, model.w)
    return tuple(getattr(model, p) for p in OWN[name])


def queries_for(terms):
    """A few queries from the file's own terms (any that decode) and unknown
    ones: single terms, pairs, a term repeated, an empty query."""
    known = [t for t in terms[:4] if t] or ["a"]
    first, second = known[0], known[-1]
    return [[first], [first, second], [second, "never-seen", second], [], ["b", "c", "café"]]


class Recorder:
    """Runs the calls, keeps what each answered or how it refused."""

    def __init__(self, strict):
        # strict: every check was made at load (a read file, a pickle), so no
        # read of the object may find damage.
        self.strict = strict
        self.record = []

    def step(self, name, call, refusals=REFUSALS):
        try:
            result = call()
        except refusals as error:
            if self.strict and not isinstance(error, UnicodeDecodeError) and not isinstance(error, IndexError):
                raise Finding(f"{name}: refused after a load that checked everything: {error!r}") from error
            self.record.append((name, "refused", type(error).__name__))
            return None
        self.record.append((name, "ok", canonical(result)))
        return result


def exercise(model, terms, folder, valid_models, strict):
    """Every follow-up call on a loaded `model`: queries, properties, set_tf, a
    save and load, a pickle round trip, a load_model of a valid model file.
    `strict`: the load checked everything (see Recorder)."""
    rec = Recorder(strict)
    cls = type(model)
    name = class_name(model)
    rec.step("state", lambda: state(model))
    queries = queries_for(terms)
    rec.step("get_topk", lambda: model.get_topk(queries, 3))
    rec.step("get_topk1", lambda: model.get_topk(queries[:2], 1))
    rec.step("get_scores", lambda: model.get_scores(queries))
    for method in ("search", "scores"):  # the array forms, where the build has them
        if hasattr(model, method):
            rec.step(method, lambda: getattr(model, method)(queries, **({"k": 3} if method == "search" else {})))
    for strategy in STRATEGIES:
        rec.step(f"_get_topk {strategy}", lambda: model._get_topk(queries, 2, strategy))
    # A query of a term that has weights but no idf stores its idf, 0.0: a
    # save and a pickle keep the object as the queries left it.
    before = rec.step("state after queries", lambda: state(model))
    # A save, loaded again, is the same object.
    saved = os.path.join(folder, "saved.idx")
    rec.step("save_index", lambda: model.save_index(saved), REFUSALS + (OSError,))
    if rec.record[-1][1] == "ok":
        again = cls()
        again.load_index(saved)
        if before is not None and state(again) != before:
            raise Finding(f"{name}: a saved index does not load back the same")
    # So is a pickle.
    dumped = rec.step("pickle.dumps", lambda: pickle.dumps(model, protocol=5))
    if dumped is not None:
        again = pickle.loads(dumped)
        if type(again) is not cls:
            raise Finding(f"{name}: unpickled as {type(again).__name__}")
        if before is not None and state(again) != before:
            raise Finding(f"{name}: a pickled object does not unpickle the same")
    # set_tf with the model's own parameters: it completes, or refuses and
    # leaves the object as it was.
    args = rec.step("parameters", lambda: parameters(model))
    if args is not None:
        try:
            model.set_tf(*args)
            rec.record.append(("set_tf", "ok"))
            rec.step("after set_tf", lambda: model.get_topk(queries, 3))
        except REFUSALS as error:
            rec.record.append(("set_tf", "refused", type(error).__name__))
            if before is not None:
                try:
                    after = state(model)
                except REFUSALS:
                    after = None
                if after is not None and after != before:
                    raise Finding(f"{name}: a refused set_tf changed the object: {error!r}")
    exercise_updates(rec, model, terms)
    # load_model of a valid file replaces whatever the index gave, as far as
    # the file has keys (a member it lacks, such as the count mode, TFIDF's
    # avgdl or BM25F's own freq, stays as it was) and the analyzer.
    if name in valid_models:
        path, keys, expected = valid_models[name]
        earlier = readable_state(model)
        try:
            model.load_model(path)
        except ValueError as error:
            # A table the file does not replace (BM25F's own freq) keeps its
            # terms, and a mapped object's is checked where first read: it
            # may refuse, as other reads of it do, leaving the object as it was.
            if strict:
                raise Finding(f"{name}: load_model of a valid file refused: {error!r}") from error
            if readable_state(model) != earlier:
                raise Finding(f"{name}: a refused load_model changed the object: {error!r}") from error
            rec.record.append(("load_model", "refused"))
            return rec.record
        if state(model, keys=keys) != expected:
            raise Finding(f"{name}: load_model after load_index gives another state")
    return rec.record


def documents_for(model, terms):
    """A few documents of the file's own terms and new ones, in the shape the
    class takes: BM25F's as fields (as many as its b has, at least one)."""
    known = [t for t in terms[:4] if t] or ["a"]
    docs = [[known[0], "new-term"], [], known * 2 + ["café"]]
    if class_name(model) != "BM25F":
        return docs
    try:
        fields = max(1, len(model.b))
    except REFUSALS:
        fields = 1
    return [[doc[f::fields] for f in range(fields)] for doc in docs]


def exercise_updates(rec, model, terms):
    """add_documents and remove_documents on whatever loaded: each completes or
    refuses (damage found where first read, a table that is no fit's), and a
    refusal leaves the object as it was; queries answer after either.
    BM25T refits its k values with the max_iter it holds: above the cap, as
    for set_tf, the wait is the caller's choice, and the changes are skipped."""
    if not hasattr(model, "add_documents"):
        return  # Base: a table of counts without a model to refit
    if class_name(model) == "BM25T":
        max_iter = rec.step("max_iter", lambda: model.max_iter)
        if max_iter is None or max_iter > MAX_ITER_CAP:
            return
    queries = queries_for(terms)
    changes = [
        ("add_documents", lambda: model.add_documents(documents_for(model, terms))),
        ("remove_documents first and last", lambda: model.remove_documents([0, -1]) if model.doc_n > 1 else None),
        ("remove_documents middle", lambda: model.remove_documents([model.doc_n // 2]) if model.doc_n else None),
    ]
    for name, change in changes:
        earlier = readable_state(model)
        try:
            change()
            rec.record.append((name, "ok"))
        except REFUSALS as error:
            rec.record.append((name, "refused", type(error).__name__))
            if readable_state(model) != earlier:
                raise Finding(f"{class_name(model)}: a refused {name} changed the object: {error!r}") from error
        rec.step(f"get_topk after {name}", lambda: model.get_topk(queries, 3))
        rec.step(f"get_scores after {name}", lambda: model.get_scores(queries))
    rec.step("state after updates", lambda: state(model))


def valid_model_files(folder):
    """A small valid model file per class, the properties it sets and the
    state they load to."""
    corpus = [["a", "b"], ["b", "c", "c"], []]
    out = {}
    for name in CLASSES:
        model = getattr(quorvex, name)()
        model.set_model([corpus, corpus[::-1]] if name == "BM25F" else corpus)
        path = os.path.join(folder, f"valid-{name}.pkl")
        model.save_model(path)
        fresh = getattr(quorvex, name)()
        fresh.load_model(path)
        with open(path, "rb") as f:
            keys = set(pickle.load(f)) | {"analyzer"}
        out[name] = (path, keys, state(fresh, keys=keys))
    return out
