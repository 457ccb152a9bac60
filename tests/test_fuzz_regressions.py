"""The inputs the index-file and pickle fuzzers found faults with
(fuzz/regressions/index and fuzz/regressions/pickle), replayed through the
fuzzers' own checks: each loads (read, mapped, verified, into its class and
another) or unpickles, and what loads answers every follow-up call (queries,
properties, set_tf, a save loaded again, a pickle round trip, a model file
loaded over it) or refuses as the interface allows, the same mapped as read.
Each replay runs in a child process, so that a crash fails its case.
"""

from pathlib import Path

import pytest

from test_hostile import child_report

FUZZ = Path(__file__).parent.parent / "fuzz"
INPUTS = sorted((harness, path) for harness in ("index", "pickle")
                for path in (FUZZ / "regressions" / harness).iterdir() if not path.name.startswith("."))

REPLAY_IN_CHILD = """
harness, fuzz, path = sys.argv[1:4]
sys.path.insert(0, fuzz)
module = __import__("fuzz_" + harness)
module.test_one_input(open(path, "rb").read())
print(json.dumps("ok"))
"""


def test_there_are_regressions_to_replay():
    assert any(harness == "index" for harness, _ in INPUTS)


@pytest.mark.parametrize("harness, path", INPUTS, ids=[f"{h}/{p.name}" for h, p in INPUTS])
def test_fuzz_finding_is_handled(harness, path):
    assert child_report(REPLAY_IN_CHILD, harness, FUZZ, path) == "ok"
