"""The stubs that ship with the module, as type checkers see them: the typed
example passes `mypy --strict`, and misuse of the interface is caught."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy", reason="mypy is installed by the test extra")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def mypy(path, tmp_path):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", str(tmp_path / "cache"), path],
                          capture_output=True, text=True, cwd=str(tmp_path))


def test_typed_example_passes_strict_checking(tmp_path):
    example = shutil.copy(os.path.join(ROOT, "examples", "typed_usage.py"), tmp_path)
    result = mypy(example, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("misuse,message", [
    ("quorvex.BM25().set_model('a b c')", 'incompatible type "str"'),
    ("quorvex.BM25().get_topk([['a']], n='3')", 'incompatible type "str"'),
    ("x: str = quorvex.BM25().doc_n", "Incompatible types in assignment"),
    ("quorvex.BM11().set_tf(1.5, 0.75)", "Too many arguments"),
    ("quorvex.BM25(True)", "Too many positional arguments"),
    ("quorvex.load_index('m.idx', False, True)", "Too many positional arguments"),
    ("x: quorvex.BM25 = quorvex.load_index('m.idx')", "Incompatible types in assignment"),
])
def test_misuse_is_caught(tmp_path, misuse, message):
    path = tmp_path / "misuse.py"
    path.write_text(textwrap.dedent(f"""
        import quorvex
        {misuse}
    """))
    result = mypy(str(path), tmp_path)
    assert result.returncode == 1 and message in result.stdout, result.stdout + result.stderr
