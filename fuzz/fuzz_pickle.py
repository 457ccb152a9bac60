"""Structure-aware fuzzing of unpickling (atheris).

Inputs are pickles of models under every protocol. The custom mutator reads
one opcode by opcode (pickletools) and changes one thing: the index file the
state holds (tests/index_edit.py's mutators, checksums recomputed), the state
replaced by a value of another type or by another class's state, the class
swapped, the BUILD dropped; a quarter of the time, and for inputs that do not
parse, libFuzzer's byte mutation runs instead.

pickle.loads of arbitrary bytes can call any global it names, so inputs are
read by an unpickler that finds only quorvex's classes and what their pickles
use (copyreg.__newobj__, and _codecs.encode and bytes, through which protocols
0 to 2 carry bytes): the fuzzer exercises the module's __reduce__ and
__setstate__, not the standard library. An object that unpickles is
exercised as a loaded one (fuzz/model_checks.py), every check having been
made at __setstate__.

Allowed: success, or a refusal (the unpickler's own errors for a malformed
stream, ValueError/TypeError from __setstate__). Anything else is a finding.
Usage, from `make fuzz`: fuzz_pickle.py [libFuzzer options] CORPUS...
(tests/ on PYTHONPATH)
"""

import atexit
import io
import os
import pickle
import pickletools
import random
import shutil
import struct
import sys
import tempfile

try:
    import atheris
except ImportError:  # replaying regressions (tests/test_fuzz_regressions.py) needs no fuzzer
    atheris = None

import quorvex
from index_edit import IndexFile, mutate, mutate_layout
from model_checks import CLASSES, Finding, exercise, valid_model_files

FOLDER = tempfile.mkdtemp(prefix="quorvex-fuzz-pickle-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
atexit.register(shutil.rmtree, FOLDER, ignore_errors=True)
VALID = valid_model_files(FOLDER)
NAMES = CLASSES + ["Base", "Analyzer"]
ALLOWED = {("copyreg", "__newobj__"), ("copy_reg", "__newobj__"), ("_codecs", "encode"),
           ("builtins", "bytes"), ("__builtin__", "bytes")} | {("quorvex", name) for name in NAMES}
# __setstate__'s refusals, and a constructor's or __new__'s of arguments it does not take.
REFUSALS = (ValueError, TypeError)
# Every class's state when fresh, to hand to another class.
STATES = {name: getattr(quorvex, name)().__getstate__() for name in CLASSES + ["Base"]}


class RestrictedUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) in ALLOWED:
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"global '{module}.{name}' is not allowed here")


class Stand_in:
    """Takes a quorvex class's place in a first reading of the stream: made
    and given its state as the class would be, it calls nothing of the module."""

    def __init__(self, *args, **kwargs):
        pass

    def __setstate__(self, state):
        self.state = state


STAND_INS = {name: type(name, (Stand_in,), {}) for name in NAMES}


class StandInUnpickler(RestrictedUnpickler):
    def find_class(self, module, name):
        found = super().find_class(module, name)
        return STAND_INS[name] if module == "quorvex" else found


# -- the mutator ----------------------------------------------------------------

BYTES_OPS = {"SHORT_BINBYTES", "BINBYTES", "BINBYTES8", "BYTEARRAY8"}
TEXT_OPS = {"UNICODE", "BINUNICODE", "SHORT_BINUNICODE", "BINUNICODE8"}


def encode_value(value, protocol):
    """The opcodes that push `value`, without memo, frame, PROTO or STOP."""
    buf = io.BytesIO()
    pickler = pickle._Pickler(buf, protocol)
    pickler.fast = True  # no memo: the stream's memo indices stay as they are
    pickler.dump(value)
    raw = buf.getvalue()
    ops = list(pickletools.genops(raw))
    out = bytearray()
    for i, (op, _, pos) in enumerate(ops):
        end = ops[i + 1][2] if i + 1 < len(ops) else len(raw)
        if op.name not in ("PROTO", "FRAME", "STOP"):
            out += raw[pos:end]
    return bytes(out)


def splice(data, start, end, new):
    """`data` with [start, end) replaced by `new`, the frame around it resized."""
    out = bytearray(data[:start] + new + data[end:])
    delta = len(new) - (end - start)
    for op, arg, pos in pickletools.genops(data):
        if op.name == "FRAME" and pos + 9 <= start and end <= pos + 9 + arg:
            struct.pack_into("<Q", out, pos + 1, arg + delta)
    return bytes(out)


def protocol_of(ops):
    return ops[0][1] if ops and ops[0][0].name == "PROTO" else 0


def mutate_state(payload, rng):
    """The state's index file with one structured change."""
    try:
        index_file = IndexFile.parse(payload)
    except ValueError:
        return None
    if rng.randrange(6) == 0:
        mutate_layout(index_file, rng)
    elif index_file.sections:
        mutate(index_file, rng)
    return index_file.to_bytes()


def mutate_pickle(data, rng):
    try:
        raw = list(pickletools.genops(data))
    except Exception:
        return None
    ops = [(op, arg, pos, raw[i + 1][2] if i + 1 < len(raw) else len(data)) for i, (op, arg, pos) in enumerate(raw)]
    protocol = protocol_of(raw)
    state = [o for o in ops if (o[0].name in BYTES_OPS and bytes(o[1]).startswith(b"QVXINDEX")) or
             (o[0].name in TEXT_OPS and o[1].startswith("QVXINDEX"))]
    classes = [o for o in ops if (o[0].name == "GLOBAL" and o[1].startswith("quorvex ")) or
               (o[0].name in TEXT_OPS and o[1] in NAMES)]
    builds = [o for o in ops if o[0].name == "BUILD"]
    choice = rng.randrange(10)
    if state and choice <= 5:
        op, arg, start, end = state[0]
        text = op.name in TEXT_OPS
        payload = arg.encode("latin1") if text else bytes(arg)
        changed = mutate_state(payload, rng)
        if changed is None:
            return None
        return splice(data, start, end, encode_value(changed.decode("latin1") if text else changed, protocol))
    if state and choice <= 7:
        op, arg, start, end = state[0]
        payload = arg.encode("latin1") if op.name in TEXT_OPS else bytes(arg)
        value = rng.choice([
            STATES[rng.choice(sorted(STATES))], payload[:rng.randrange(len(payload) + 1)],
            payload + bytes(64), b"", "text", 0, None, (), {}, [payload], (payload, payload),
            {"doc_n": 1}, bytearray(payload)])
        if op.name in TEXT_OPS and isinstance(value, bytes) and rng.randrange(2):
            value = value.decode("latin1")  # still carried as _codecs.encode's text
        return splice(data, start, end, encode_value(value, max(protocol, 5) if isinstance(value, bytearray)
                                                     else protocol))
    if classes and choice == 8:
        op, arg, start, end = classes[0]
        name = rng.choice(NAMES)
        if op.name == "GLOBAL":
            return splice(data, start, end, b"cquorvex\n" + name.encode() + b"\n")
        return splice(data, start, end, encode_value(name, protocol))
    if builds:
        op, arg, start, end = builds[0]
        return splice(data, start, end, b"")
    return None


def custom_mutator(data, max_size, seed):
    rng = random.Random(seed)
    if rng.randrange(4) != 0:
        try:
            out = mutate_pickle(data, rng)
        except Exception:
            out = None  # a stream or a state the byte mutation has left past our reading of it
        if out is not None and len(out) <= max_size:
            return out
    return atheris.Mutate(data, max_size)


# -- the target -------------------------------------------------------------------


MEMO_OPS = {"PUT", "BINPUT", "LONG_BINPUT"}


def test_one_input(data):
    # The interpreter's unpickler sizes its memo by the largest index a PUT
    # names: a mutated index of four billion asks it for gigabytes, its own
    # way to refuse a stream that was never a model's. Such streams stop here.
    try:
        ops = list(pickletools.genops(data))
        if any(op.name in MEMO_OPS and arg > len(data) for op, arg, _ in ops):
            return
    except Exception:
        return
    # Nor does it stop an opcode that runs past the end of its frame: it reads
    # the rest of the argument from beyond (a memo index of billions, from a
    # frame cut short), where Python's own unpickler refuses the stream.
    frame_end = None
    for i, (op, arg, pos) in enumerate(ops):
        end = ops[i + 1][2] if i + 1 < len(ops) else len(data)
        if frame_end is not None and pos < frame_end < end:
            return
        if op.name == "FRAME":
            frame_end = end + arg
    # A first reading with stand-ins for the module's classes: the stream's
    # own faults (a truncated opcode, an encoding _codecs.encode does not
    # know, a length no memory holds) are the standard library's to refuse,
    # however it does.
    try:
        StandInUnpickler(io.BytesIO(data)).load()
    except Exception:
        return
    # The stream reads: what the module's classes do with it may only refuse.
    try:
        model = RestrictedUnpickler(io.BytesIO(data)).load()
    except REFUSALS:
        return
    if not isinstance(model, quorvex.Base):
        return
    if type(model).__name__ not in CLASSES + ["Base"]:
        raise Finding(f"unpickled an object of {type(model)!r}")
    terms = ["a", "b", "café", "c"]
    exercise(model, terms, FOLDER, VALID, strict=True)


def main():
    atheris.Setup(sys.argv, test_one_input, custom_mutator=custom_mutator)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
