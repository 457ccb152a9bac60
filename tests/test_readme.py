"""The README's examples of text in (the Analyzer and fit_texts section) run,
and give what their comments say."""

import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECTION = "## Text in: the Analyzer and fit_texts"
SEARCH_SECTION = "## Search: arrays, filters, query weights, threads"
UPDATES_SECTION = "## A living collection: adding and removing documents"
# A one-line expression whose comment shows its value: checked, not only run.
SHOWN = re.compile(r"^(?![\w.]+\s*=[^=])(?P<expr>[^#\s][^#]*?)\s+# (?P<value>[\[(].*)$")


def section_code(section=SECTION):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index(section)
    end = text.find("\n## ", start + len(section))
    blocks = re.findall(r"```python\n(.*?)```", text[start:end], re.S)
    assert blocks, "the section has no example"
    return "\n".join(blocks)


def checked(code):
    """The code with each shown value asserted; `...` in a value stands for
    further digits of a float."""
    lines = []
    for line in code.splitlines():
        m = SHOWN.match(line)
        if m:
            value = m.group("value")
            if "..." in value:
                pattern = re.escape(value).replace(r"\.\.\.", r"\d*")
                line = f"assert re.fullmatch({pattern!r}, repr({m.group('expr')})), repr({m.group('expr')})"
            else:
                line = f"assert ({m.group('expr')}) == {value}, repr({m.group('expr')})"
        lines.append(line)
    return "import re\n" + "\n".join(lines)


def test_text_examples_run_and_show_their_values(tmp_path, monkeypatch):
    pytest.importorskip("Stemmer", reason="the examples stem with PyStemmer")
    monkeypatch.chdir(tmp_path)
    code = checked(section_code())
    assert code.count("assert") >= 5
    exec(compile(code, "README.md", "exec"), {})


def test_search_examples_run_and_show_their_values(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    code = checked(section_code(SEARCH_SECTION))
    assert code.count("assert") >= 6
    exec(compile(code, "README.md", "exec"), {})


def test_update_examples_run_and_show_their_values():
    code = checked(section_code(UPDATES_SECTION))
    assert code.count("assert") >= 2
    exec(compile(code, "README.md", "exec"), {})
