"""A corpus of real text: the docstrings of the running interpreter's standard library.

The sources are parsed with `ast`, never imported: importing every standard
module has side effects (`antigravity` opens a browser, `this` prints a poem).
Each module, class and function docstring becomes one document, labelled by its
dotted path (`module.Class.method`) and titled by its first line.
"""

import ast
import os
import re
import sysconfig
from typing import NamedTuple

# Directories that hold test suites, third-party packages or no Python sources.
SKIPPED_DIRS = {"test", "tests", "idle_test", "site-packages", "__pycache__", "lib-dynload"}

_WORD = re.compile(r"[a-z0-9]+")

_DOCUMENTED = (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)


class Doc(NamedTuple):
    label: str   # dotted path, e.g. "queue.Queue.put"
    title: str   # first line of the docstring
    body: str    # the rest of the docstring, possibly empty


def tokenize(text):
    """Lower-case `text` and split it into runs of ASCII letters and digits."""
    return _WORD.findall(text.lower())


def stdlib_dir():
    return sysconfig.get_paths()["stdlib"]


def source_files(root, names=None):
    """Yield (dotted module name, path) for the sources under `root`.

    `names` restricts the walk to the given top-level modules and packages;
    None takes every top-level module and package.
    """
    if names is None:
        names = sorted(
            entry[:-3] if entry.endswith(".py") else entry
            for entry in os.listdir(root)
            if entry.endswith(".py")
            or (os.path.isdir(os.path.join(root, entry)) and entry not in SKIPPED_DIRS)
        )
    for name in names:
        single = os.path.join(root, name + ".py")
        if os.path.isfile(single):
            yield name, single
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, name)):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS)
            package = os.path.relpath(dirpath, root).replace(os.sep, ".")
            for filename in sorted(f for f in filenames if f.endswith(".py")):
                stem = filename[:-3]
                module = package if stem == "__init__" else f"{package}.{stem}"
                yield module, os.path.join(dirpath, filename)


def _docstrings(node, label):
    """Yield (label, docstring) for `node` and every class and function defined in it."""
    text = ast.get_docstring(node)
    if text and text.strip():
        yield label, text
    yield from _definitions(node, label)


def _definitions(node, label):
    # Definitions inside if/try/with blocks and except clauses belong to the
    # enclosing scope, so the walk goes through every statement, not just the body.
    for child in ast.iter_child_nodes(node):
        if isinstance(child, _DOCUMENTED):
            yield from _docstrings(child, f"{label}.{child.name}")
        elif not isinstance(child, ast.expr):
            yield from _definitions(child, label)


def load_docs(names=None, root=None):
    """Parse the selected standard library sources and return their docstrings as `Doc`s.

    Files that cannot be decoded or parsed are skipped.
    """
    root = root or stdlib_dir()
    docs = []
    for module, path in source_files(root, names):
        try:
            with open(path, "rb") as f:
                tree = ast.parse(f.read(), filename=path)
        except (OSError, SyntaxError, ValueError, UnicodeDecodeError):
            continue
        for label, text in _docstrings(tree, module):
            title, _, body = text.strip().partition("\n")
            docs.append(Doc(label, title.strip(), body.strip()))
    return docs
