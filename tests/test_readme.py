"""The README's examples run and give what their comments say: the section
on text in (the Analyzer and fit_texts), every other Python example that
starts by importing quorvex, and the command-line sessions, whose output is
compared with what they show."""

import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECTION = "## Text in: the Analyzer and fit_texts"
SEARCH_SECTION = "## Search: arrays, filters, query weights, threads"
UPDATES_SECTION = "## A living collection: adding and removing documents"
# A one-line expression whose comment shows its value: checked, not only run.
SHOWN = re.compile(r"^(?P<indent>\s*)(?![\w.]+\s*=[^=])(?P<expr>[^#\s][^#]*?)\s+# (?P<value>[\[(].*)$")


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
            line = m.group("indent") + line
        lines.append(line)
    return "import re\n" + "\n".join(lines)


def test_text_examples_run_and_show_their_values(tmp_path, monkeypatch):
    pytest.importorskip("Stemmer", reason="the examples stem with PyStemmer")
    monkeypatch.chdir(tmp_path)
    code = checked(section_code())
    assert code.count("assert") >= 5
    exec(compile(code, "README.md", "exec"), {})


def readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return f.read()


def self_contained_blocks():
    """The README's Python examples outside the section above that start by
    importing quorvex: each runs as a program of its own."""
    text = readme()
    start = text.index(SECTION)
    outside = text[:start] + text[text.find("\n## ", start + len(SECTION)):]
    return [b for b in re.findall(r"```python\n(.*?)```", outside, re.S) if b.startswith("import quorvex\n")]


def test_self_contained_examples_run_and_show_their_values(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    blocks = self_contained_blocks()
    assert any("quorvex.load_index(" in b for b in blocks)
    for block in blocks:
        # Run as a script: a main guard's body runs too.
        exec(compile(checked(block), "README.md", "exec"), {"__name__": "__main__"})


def console_sessions():
    """Each ```console block: its commands (after "$ ") and the lines each
    prints (stdout and stderr)."""
    sessions = []
    for block in re.findall(r"```console\n(.*?)```", readme(), re.S):
        steps = []
        for line in block.splitlines():
            if line.startswith("$ "):
                steps.append((line[2:], []))
            else:
                steps[-1][1].append(line)
        sessions.append(steps)
    return sessions


def same_output(got, shown):
    """Lines compared with runs of white space as one space (tabs print as
    spaces here); `...` in a shown line stands for any text."""
    got = [" ".join(line.split()) for line in got]
    shown = [" ".join(line.split()) for line in shown]
    return len(got) == len(shown) and all(
        re.fullmatch(".*".join(map(re.escape, s.split("..."))), g) for g, s in zip(got, shown))


def test_command_line_sessions_print_what_they_show(tmp_path):
    sessions = console_sessions()
    assert sessions and any("quorvex search" in c for s in sessions for c, _ in s)
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    if not shutil.which("quorvex", path=env["PATH"]):
        pytest.skip("the quorvex script is not installed beside this interpreter")
    for steps in sessions:
        for command, shown in steps:
            proc = subprocess.run(["bash", "-c", command + " 2>&1"], capture_output=True, text=True, cwd=tmp_path,
                                  env=env, timeout=300)
            assert proc.returncode == 0, (command, proc.stdout)
            assert same_output(proc.stdout.splitlines(), shown), (command, proc.stdout)


def test_search_examples_run_and_show_their_values(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    code = checked(section_code(SEARCH_SECTION))
    assert code.count("assert") >= 6
    exec(compile(code, "README.md", "exec"), {})


def test_update_examples_run_and_show_their_values():
    code = checked(section_code(UPDATES_SECTION))
    assert code.count("assert") >= 2
    exec(compile(code, "README.md", "exec"), {})
