"""The command line (`python -m quorvex`, the `quorvex` script), run as a user
runs it: index files written from text lines, JSON lines and folders give the
answers the Python API gives on the same texts, and mistakes end with a
message and an exit status, never a traceback."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import quorvex

LINES = [
    "The quick brown fox jumps over the lazy dog",
    "A lazy afternoon: dogs asleep",
    "",
    "Foxes hunt at night; the fox is quick",
    "東京タワーの夜景",
]
QUERIES = ["lazy fox", "quick", "東京の夜", "nothing known"]


def run(*args, stdin=None, cwd=None):
    return subprocess.run([sys.executable, "-m", "quorvex", *map(str, args)], input=stdin,
                          capture_output=True, text=True, cwd=cwd, timeout=300)


def ok(*args, **kwargs):
    proc = run(*args, **kwargs)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
    return proc


def searched(index, queries, *extra):
    proc = ok("search", index, "--json", *extra, *queries)
    return [json.loads(line) for line in proc.stdout.splitlines()]


def api_hits(model, queries, k):
    scores, indices = model.get_topk(model.analyzer(queries), n=min(k, model.doc_n))
    return [[(doc, score) for score, doc in zip(s, i)] for s, i in zip(scores, indices)]


def cli_hits(results):
    return [[(h["doc"], h["score"]) for h in r["hits"]] for r in results]


@pytest.fixture
def lines_file(tmp_path):
    path = tmp_path / "docs.txt"
    path.write_text("\n".join(LINES) + "\n", encoding="utf-8")
    return path


def test_text_lines_index_and_search_as_the_api_does(tmp_path, lines_file):
    index = tmp_path / "docs.idx"
    proc = ok("index", lines_file, "-o", index)
    assert f"{index}: BM25 (counts), 5 documents" in proc.stderr
    model = quorvex.BM25(counts=True)
    model.fit_texts(LINES, quorvex.Analyzer())
    results = searched(index, QUERIES, "-k", 3)
    assert [r["query"] for r in results] == QUERIES
    assert cli_hits(results) == api_hits(model, QUERIES, 3)
    assert [h["rank"] for h in results[0]["hits"]] == [1, 2, 3]
    # The same from standard input, one query a line (blank lines skipped),
    # mapped or read whole, and k beyond the documents cut to their number.
    for extra in ([], ["--no-mmap"]):
        stdin = "\n".join(QUERIES[:2]) + "\n\n"
        proc = ok("search", index, "--json", "-k", 50, *extra, stdin=stdin)
        got = [json.loads(line) for line in proc.stdout.splitlines()]
        assert cli_hits(got) == api_hits(model, QUERIES[:2], 5)
    # Queries before, between and after options; after --, one may start with -.
    proc = ok("search", index, "lazy fox", "-k", 3, "quick", "--json", "--", "-東京の夜")
    got = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [r["query"] for r in got] == ["lazy fox", "quick", "-東京の夜"]
    assert cli_hits(got) == api_hits(model, ["lazy fox", "quick", "東京の夜"], 3)
    # As text: a line naming the query, then rank, document, score.
    text = ok("search", index, "-k", 2, "lazy fox").stdout.splitlines()
    (first, first_score), (second, _) = api_hits(model, ["lazy fox"], 2)[0]
    assert text == ["# lazy fox", f"1\t{first}\t{first_score:.6f}", f"2\t{second}\t{text[2].split()[2]}"]


def test_console_script_is_the_same_command(tmp_path, lines_file):
    script = shutil.which("quorvex", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("the quorvex script is not installed beside this interpreter")
    index = tmp_path / "docs.idx"
    ok("index", lines_file, "-o", index, "-q")
    by_script = subprocess.run([script, "search", str(index), "quick fox"], capture_output=True, text=True,
                               timeout=300)
    assert by_script.returncode == 0, by_script.stderr
    assert by_script.stdout == ok("search", index, "quick fox").stdout


def test_json_lines_fields_ids_and_bm25f(tmp_path):
    records = [{"id": f"doc-{i}", "title": t.split(" ")[0], "body": t} for i, t in enumerate(LINES)]
    source = tmp_path / "docs.jsonl"
    source.write_text("\n".join(json.dumps(r, ensure_ascii=False) for r in records) + "\n\n", encoding="utf-8")
    index, ids = tmp_path / "f.idx", tmp_path / "f.ids"
    ok("index", source, "-o", index, "--model", "BM25F", "--field", "title", "--field", "body",
       "--id-field", "id", "--ids", ids, "--b", "0.5,0.7", "--w", "2,1", "--k", "1.1")
    assert ids.read_text().splitlines() == [r["id"] for r in records]
    model = quorvex.BM25F(counts=True)
    model.fit_texts([[r["title"], r["body"]] for r in records], quorvex.Analyzer(), k=1.1, b=[0.5, 0.7], w=[2, 1])
    results = searched(index, QUERIES, "--ids", ids)
    assert cli_hits(results) == api_hits(model, QUERIES, 5)
    assert [h["id"] for h in results[0]["hits"]] == [records[h["doc"]]["id"] for h in results[0]["hits"]]
    # One text field (the default "text" named otherwise) for a single-field model.
    plain = tmp_path / "plain.idx"
    ok("index", source, "-o", plain, "--field", "body")
    single = quorvex.BM25(counts=True)
    single.fit_texts(LINES, quorvex.Analyzer())
    assert cli_hits(searched(plain, QUERIES)) == api_hits(single, QUERIES, 5)


def test_a_folder_of_text_files(tmp_path):
    folder = tmp_path / "notes"
    (folder / "sub").mkdir(parents=True)
    (folder / ".hidden").mkdir()
    files = {"b.txt": LINES[0], "a.md": LINES[1], "sub/c.txt": LINES[3], "sub/d": LINES[4]}
    for name, text in files.items():
        (folder / name).write_text(text, encoding="utf-8")
    (folder / ".hidden" / "x.txt").write_text("fox fox fox")
    (folder / ".skipped.txt").write_text("fox fox fox")
    index, ids = tmp_path / "notes.idx", tmp_path / "notes.ids"
    ok("index", folder, "-o", index, "--ids", ids)
    names = sorted(files)
    assert ids.read_text().splitlines() == names
    model = quorvex.BM25(counts=True)
    model.fit_texts([files[n] for n in names], quorvex.Analyzer())
    results = searched(index, ["fox"], "--ids", ids)
    assert cli_hits(results) == api_hits(model, ["fox"], 4)
    assert results[0]["hits"][0]["id"] == "sub/c.txt"


def test_flags_reach_the_analyzer_and_the_model(tmp_path, lines_file):
    stopwords = tmp_path / "stop.txt"
    stopwords.write_text("the\nfox\n\n")
    index = tmp_path / "l.idx"
    ok("index", lines_file, "-o", index, "--model", "BM25L", "--presence", "--k", "1.2", "--b", "0.5",
       "--delta", "0.7", "--no-lower", "--pattern", r"\w+", "--no-cjk-bigrams", "--stopwords-file", stopwords,
       "--stemmer", "none", "--min-length", "2", "--max-length", "9", "--threads", "2")
    analyzer = quorvex.Analyzer(lower=False, pattern=r"\w+", cjk_bigrams=False, stopwords=["the", "fox"],
                                stemmer=None, min_length=2, max_length=9)
    model = quorvex.BM25L()
    model.fit_texts(LINES, analyzer, k=1.2, b=0.5, delta=0.7)
    info = json.loads(ok("info", index, "--json").stdout)
    assert info == {"file": str(index), "bytes": os.path.getsize(index), "class": "BM25L", "documents": 5,
                    "terms": len(model.idf), "average length": model.avgdl,
                    "parameters": {"k": 1.2, "b": 0.5, "delta": 0.7}, "count mode": "presence",
                    "analyzer": analyzer.config}
    assert cli_hits(searched(index, QUERIES)) == api_hits(model, QUERIES, 5)
    text = ok("info", index).stdout.splitlines()
    assert "class: BM25L" in text and "documents: 5" in text and "count mode: presence" in text
    assert "parameters: k=1.2, b=0.5, delta=0.7" in text
    assert any(line.startswith("analyzer: lower=False, pattern='\\\\w+'") for line in text)


def test_an_index_fitted_to_tokens_is_searched_with_tokens(tmp_path):
    model = quorvex.BM25T()
    model.set_model([["x", "y"], ["y", "z"], ["z"]])
    index = tmp_path / "tokens.idx"
    model.save_index(str(index))
    proc = run("search", index, "y z")
    assert proc.returncode == 1 and "holds no analyzer" in proc.stderr and "--tokens" in proc.stderr
    results = searched(index, ["y z"], "--tokens")
    scores, indices = model.get_topk([["y", "z"]], n=3)
    assert cli_hits(results) == [list(zip(indices[0], scores[0]))]
    assert "analyzer: none (fitted to tokens)" in ok("info", index).stdout


def test_progress_bar_on_request(lines_file, tmp_path):
    proc = ok("index", lines_file, "-o", tmp_path / "p.idx", "--progress")
    assert "Counting" in proc.stderr
    assert "Counting" not in ok("index", lines_file, "-o", tmp_path / "p.idx", "--no-progress").stderr


# Mistakes, each with the exit status (1, or argparse's 2 for a bad command
# line) and what the message must say.
USER_ERRORS = [
    (["index", "missing.txt", "-o", "x.idx"], 1, "missing.txt: no such file or folder"),
    (["index", "empty.txt", "-o", "x.idx"], 1, "empty.txt: no documents to index"),
    (["index", "bad.jsonl", "-o", "x.idx"], 1, "bad.jsonl, line 2: not JSON"),
    (["index", "good.jsonl", "-o", "x.idx", "--field", "body"], 1, "good.jsonl, line 1: no field 'body'"),
    (["index", "nums.jsonl", "-o", "x.idx"], 1, "nums.jsonl, line 1: field 'text' is int, not a string"),
    (["index", "docs.txt", "-o", "x.idx", "--field", "text"], 1, "--field names fields of JSON lines"),
    (["index", "latin1.txt", "-o", "x.idx"], 1, "latin1.txt: not utf-8 text (byte 7); pass --encoding"),
    (["index", "docs.txt", "-o", "x.idx", "--k", "nan"], 2, "argument --k: not a finite number: 'nan'"),
    (["index", "docs.txt", "-o", "x.idx", "--b", "0.5,inf"], 2, "argument --b: not a finite number: 'inf'"),
    (["index", "docs.txt", "-o", "x.idx", "--model", "BM15", "--b", "0.5"], 1,
     "BM15 takes no --b (its parameters: --k)"),
    (["index", "docs.txt", "-o", "x.idx", "--b", "0.5,0.6"], 1, "--b takes one number for BM25, not a list"),
    (["index", "docs.txt", "-o", "x.idx", "--pattern", "("], 1, "analyzer: missing ), unterminated subpattern"),
    (["index", "docs.txt", "-o", "x.idx", "--min-length", "5", "--max-length", "2"], 1,
     "analyzer: min_length 5 is above max_length 2"),
    (["index", "docs.txt", "-o", "no/such/dir/x.idx"], 1, "no/such/dir/x.idx: No such file or directory"),
    (["search", "docs.txt", "fox"], 1, "docs.txt: Not a quorvex index file"),
    (["search", "missing.idx", "fox"], 1, "missing.idx: No such file or directory"),
    (["search", "empty.idx", "fox"], 1, "empty.idx: the index holds no documents"),
    (["search", "docs.idx", "fox", "-k", "0"], 2, "argument -k: below 1: '0'"),
    (["search", "docs.idx", "fox", "--ids", "docs.txt"], 1, "docs.txt: 2 ids for an index of 3 documents"),
    (["search", "docs.idx", "fox", "--jsn"], 2, "unrecognized arguments: --jsn"),
    (["info", "docs.txt"], 1, "docs.txt: Not a quorvex index file"),
    ([], 2, "usage: quorvex"),
]


@pytest.mark.parametrize("args, status, message", USER_ERRORS, ids=[" ".join(a) or "none" for a, _, _ in USER_ERRORS])
def test_mistakes_end_with_a_message(tmp_path, args, status, message):
    (tmp_path / "docs.txt").write_text("the fox\na dog\n")
    (tmp_path / "empty.txt").write_text("")
    (tmp_path / "bad.jsonl").write_text('{"text": "ok"}\n{"text": \n')
    (tmp_path / "good.jsonl").write_text('{"text": "ok"}\n')
    (tmp_path / "nums.jsonl").write_text('{"text": 5}\n')
    (tmp_path / "latin1.txt").write_bytes("the caf\u00e9".encode("latin-1"))
    docs = quorvex.BM25()
    docs.fit_texts(["a fox", "a dog", "a cat"], quorvex.Analyzer())
    docs.save_index(str(tmp_path / "docs.idx"))
    quorvex.BM25().save_index(str(tmp_path / "empty.idx"))
    proc = run(*args, cwd=tmp_path, stdin="")
    assert proc.returncode == status, proc.stderr
    assert message in proc.stderr
    assert "Traceback" not in proc.stderr and proc.stdout == ""
    assert not (tmp_path / "x.idx").exists()


def test_latin1_input_with_its_encoding(tmp_path):
    (tmp_path / "latin1.txt").write_bytes("the caf\u00e9\nna\u00efve".encode("latin-1"))
    ok("index", tmp_path / "latin1.txt", "-o", tmp_path / "l.idx", "--encoding", "latin-1", "--stemmer", "none")
    hits = searched(tmp_path / "l.idx", ["café"])[0]["hits"]
    assert hits[0]["doc"] == 0 and hits[0]["score"] > 0 and hits[1]["score"] == 0
