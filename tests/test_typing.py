"""The stubs that ship with the module, as type checkers see them: the typed
example passes `mypy --strict`, and misuse of the interface is caught."""

import ast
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


def test_every_declaration_of_the_stubs_has_a_docstring():
    """Editors show the stubs' docstrings: every class, method, property and attribute
    the stubs declare carries one (an attribute's is the string that follows it)."""
    with open(os.path.join(ROOT, "python", "quorvex-stubs", "__init__.pyi"), encoding="utf-8") as f:
        module = ast.parse(f.read())
    missing = []
    for node in module.body:
        if isinstance(node, ast.FunctionDef) and not ast.get_docstring(node):
            missing.append(node.name)
        if not isinstance(node, ast.ClassDef):
            continue
        if not ast.get_docstring(node):
            missing.append(node.name)
        for member, after in zip(node.body, node.body[1:] + [None]):
            if isinstance(member, ast.FunctionDef) and not ast.get_docstring(member):
                missing.append(f"{node.name}.{member.name}")
            documented = (isinstance(after, ast.Expr) and isinstance(after.value, ast.Constant)
                          and isinstance(after.value.value, str) and after.value.value.strip())
            if isinstance(member, ast.AnnAssign) and not documented:
                missing.append(f"{node.name}.{ast.unparse(member.target)}")
    assert not missing, missing
