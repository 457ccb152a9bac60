"""The command line: `quorvex index`, `quorvex search` and `quorvex info`
(also `python -m quorvex ...`).

index   texts (a file of text lines, a file of JSON lines, a folder of text
        files, or - for standard input) to an index file, through an Analyzer
        whose options are flags; BM25 in count mode unless told otherwise.
search  an index file and queries (arguments, else standard input, one a line)
        to the top k documents of each, as text or JSON lines; the queries go
        through the analyzer the index was fitted with.
info    what an index file holds: class, documents, terms, parameters, count
        mode and analyzer.

A mistake of the user's (a file that is missing or not an index, a JSON line
without the text field, a parameter that is not a finite number) ends the
command with a one-line message on stderr and exit status 1 (2 for a bad
command line), never with a traceback.
"""

import argparse
import json
import math
import os
import sys

import quorvex

# Each class's fit_texts parameters, in signature order; BM25F's b and w are
# lists, one value per field.
MODEL_PARAMETERS = {
    "TFIDF": (),
    "BM25": ("k", "b"),
    "BM11": ("k",),
    "BM15": ("k",),
    "BM25L": ("k", "b", "delta"),
    "BM25Plus": ("k", "b", "delta"),
    "BM25T": ("k", "b", "eps", "max_iter"),
    "BM25F": ("k", "b", "w"),
}
LIST_PARAMETERS = {("BM25F", "b"), ("BM25F", "w")}

FORMATS = ("auto", "lines", "jsonl", "files")


class UserError(Exception):
    """A mistake of the user's: reported as a message, without a traceback."""


# ---------------------------------------------------------------------------
# Argument types


def finite_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def finite_floats(text):
    """One finite number, or several separated by commas (BM25F's b and w)."""
    return [finite_float(part) for part in text.split(",")]


def natural(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"below 0: {text!r}")
    return value


def positive(text):
    value = natural(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"below 1: {text!r}")
    return value


# ---------------------------------------------------------------------------
# Reading documents


def read_text(path, encoding):
    try:
        if path == "-":
            return sys.stdin.buffer.read().decode(encoding)
        with open(path, "rb") as f:
            return f.read().decode(encoding)
    except UnicodeDecodeError as e:
        raise UserError(f"{path}: not {encoding} text (byte {e.start}); pass --encoding") from None
    except LookupError:
        raise UserError(f"unknown encoding: {encoding!r}") from None


def split_lines(text):
    """Lines as files have them: "\\n", "\\r\\n" or "\\r" ends a line, and
    the last one needs no ending (str.splitlines would also split on form
    feeds and other separators that a line of text may hold)."""
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def field_text(record, field, where):
    if field not in record:
        raise UserError(f"{where}: no field {field!r} (pass --field NAME; the line has "
                        f"{', '.join(map(repr, list(record)[:8])) or 'no field'})")
    value = record[field]
    if not isinstance(value, str):
        raise UserError(f"{where}: field {field!r} is {type(value).__name__}, not a string")
    return value


def read_jsonl(path, encoding, fields, id_field, fielded):
    documents, ids = [], []
    for number, line in enumerate(split_lines(read_text(path, encoding)), 1):
        if not line.strip():
            continue
        where = f"{path}, line {number}"
        try:
            record = json.loads(line)
        except ValueError as e:
            raise UserError(f"{where}: not JSON ({e})") from None
        if not isinstance(record, dict):
            raise UserError(f"{where}: a JSON {type(record).__name__}, not an object")
        texts = [field_text(record, field, where) for field in fields]
        documents.append(texts if fielded else "\n".join(texts))
        if id_field is not None:
            if id_field not in record:
                raise UserError(f"{where}: no id field {id_field!r}")
            ids.append(str(record[id_field]))
        else:
            ids.append(str(number))
    return documents, ids


def folder_files(folder):
    """The regular files under `folder`, hidden ones (and hidden folders)
    left out, by relative path."""
    found = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            path = os.path.join(root, name)
            if not name.startswith(".") and os.path.isfile(path):
                found.append(os.path.relpath(path, folder))
    return sorted(found)


def read_documents(opts, fielded):
    """The documents of the input (texts, or lists of one field text each for
    BM25F) and an identifier of each: its line number, its path in the folder,
    or its JSON id field."""
    path = opts.input
    kind = opts.format
    if path != "-" and not os.path.exists(path):
        raise UserError(f"{path}: no such file or folder")
    if kind == "auto":
        if path != "-" and os.path.isdir(path):
            kind = "files"
        elif path.endswith((".jsonl", ".ndjson", ".jsonl.txt")):
            kind = "jsonl"
        else:
            kind = "lines"
    if opts.field and kind != "jsonl":
        raise UserError("--field names fields of JSON lines (--format jsonl)")
    if kind == "files":
        if path == "-" or not os.path.isdir(path):
            raise UserError(f"{path}: not a folder (--format files reads a folder of text files)")
        names = folder_files(path)
        texts = [read_text(os.path.join(path, name), opts.encoding) for name in names]
        ids = names
    elif path != "-" and os.path.isdir(path):
        raise UserError(f"{path}: a folder (--format {kind} reads a file; a folder is read with --format files)")
    elif kind == "jsonl":
        return read_jsonl(path, opts.encoding, opts.field or ["text"], opts.id_field, fielded)
    else:
        texts = split_lines(read_text(path, opts.encoding))
        ids = [str(n) for n in range(1, len(texts) + 1)]
    return ([[t] for t in texts] if fielded else texts), ids


# ---------------------------------------------------------------------------
# Commands


def analyzer_from(opts):
    if opts.stopwords_file is not None:
        stopwords = split_lines(read_text(opts.stopwords_file, opts.encoding))
        stopwords = [w.strip() for w in stopwords if w.strip()]
    elif opts.stopwords == "none":
        stopwords = None
    else:
        stopwords = opts.stopwords
    try:
        return quorvex.Analyzer(
            lower=not opts.no_lower, pattern=opts.pattern, cjk_bigrams=not opts.no_cjk_bigrams,
            stopwords=stopwords, stemmer=None if opts.stemmer == "none" else opts.stemmer,
            min_length=opts.min_length, max_length=opts.max_length)
    except ImportError as e:
        raise UserError(f"{e} (or pass --stemmer none)") from None
    except Exception as e:    # re.error of a pattern, an unknown stemmer language
        raise UserError(f"analyzer: {e}") from None


def parameters_from(opts):
    params = {}
    for name in ("k", "b", "delta", "eps", "max_iter", "w"):
        value = getattr(opts, name)
        if value is None:
            continue
        flag = "--" + name.replace("_", "-")
        if name not in MODEL_PARAMETERS[opts.model]:
            taken = ", ".join("--" + p.replace("_", "-") for p in MODEL_PARAMETERS[opts.model]) or "none"
            raise UserError(f"{opts.model} takes no {flag} (its parameters: {taken})")
        if isinstance(value, list) and (opts.model, name) not in LIST_PARAMETERS:
            if len(value) != 1:
                raise UserError(f"{flag} takes one number for {opts.model}, not a list")
            value = value[0]
        params[name] = value
    return params


def command_index(opts):
    fielded = opts.model == "BM25F"
    analyzer = analyzer_from(opts)
    params = parameters_from(opts)
    documents, ids = read_documents(opts, fielded)
    if not documents:
        raise UserError(f"{opts.input}: no documents to index")
    model = getattr(quorvex, opts.model)(counts=not opts.presence)
    try:
        model.fit_texts(documents, analyzer, threads=opts.threads, progress=opts.progress, **params)
    except ValueError as e:
        raise UserError(str(e)) from None
    try:
        model.save_index(opts.output)
    except OSError as e:
        raise UserError(f"{opts.output}: {e.strerror or e}") from None
    if opts.ids is not None:
        write_ids(opts.ids, ids)
    terms = len(model.idf)
    if not opts.quiet:
        print(f"{opts.output}: {opts.model} ({'counts' if model.counts else 'presence'}), "
              f"{model.doc_n:,} documents, {terms:,} terms, {os.path.getsize(opts.output):,} bytes",
              file=sys.stderr)
    if terms == 0:
        print("warning: the analyzer kept no token of any document; every query will score 0",
              file=sys.stderr)
    return 0


def write_ids(path, ids):
    bad = next((i for i in ids if "\n" in i or "\r" in i), None)
    if bad is not None:
        raise UserError(f"the document id {bad!r} holds a line break: --ids writes one id a line")
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(i + "\n" for i in ids)
    except OSError as e:
        raise UserError(f"{path}: {e.strerror or e}") from None


def load(path, mmap):
    try:
        return quorvex.load_index(path, mmap)
    except OSError as e:
        raise UserError(f"{path}: {e.strerror or e}") from None
    except ValueError as e:
        raise UserError(f"{path}: {e}") from None


def read_ids(path, doc_n):
    ids = split_lines(read_text(path, "utf-8"))
    if len(ids) != doc_n:
        raise UserError(f"{path}: {len(ids):,} ids for an index of {doc_n:,} documents")
    return ids


def queries_from(opts):
    if opts.queries:
        return opts.queries
    if sys.stdin is None or sys.stdin.isatty():
        raise UserError("no query: give queries as arguments, or one a line on standard input")
    return [line for line in split_lines(sys.stdin.read()) if line.strip()]


def command_search(opts):
    model = load(opts.index, opts.mmap)
    if model.doc_n == 0:
        raise UserError(f"{opts.index}: the index holds no documents, so nothing to search")
    ids = read_ids(opts.ids, model.doc_n) if opts.ids is not None else None
    queries = queries_from(opts)
    if opts.tokens:
        tokenised = [q.split() for q in queries]
    elif model.analyzer is None:
        raise UserError(f"{opts.index}: the index was fitted to tokens, not texts, and holds no analyzer; "
                        "pass --tokens to split queries on white space")
    else:
        tokenised = model.analyzer(queries)
    n = min(opts.k, model.doc_n)
    scores, indices = model.get_topk(tokenised, n=n)
    out = sys.stdout
    for query, query_scores, query_indices in zip(queries, scores, indices):
        hits = []
        for rank, (score, doc) in enumerate(zip(query_scores, query_indices), 1):
            hit = {"rank": rank, "doc": doc, "score": score if math.isfinite(score) else None}
            if ids is not None:
                hit["id"] = ids[doc]
            hits.append(hit)
        if opts.json:
            out.write(json.dumps({"query": query, "hits": hits}, ensure_ascii=False) + "\n")
        else:
            out.write(f"# {query}\n")
            for hit, score in zip(hits, query_scores):
                line = f"{hit['rank']}\t{hit['doc']}\t{score:.6f}"
                out.write(line + (f"\t{hit['id']}" if "id" in hit else "") + "\n")
    return 0


def describe(model, path):
    name = type(model).__name__
    info = {
        "file": path,
        "bytes": os.path.getsize(path),
        "class": name,
        "documents": model.doc_n,
        "terms": len(model.idf),
        "average length": model.avgdl if model.doc_n else None,
        "parameters": {p: getattr(model, p) for p in MODEL_PARAMETERS.get(name, ())},
        "count mode": "counts" if model.counts else "presence",
        "analyzer": model.analyzer.config if model.analyzer is not None else None,
    }
    if name == "BM25F":
        info["fields"] = len(model.field_avgdl)
    return info


def command_info(opts):
    model = load(opts.index, True)
    info = describe(model, opts.index)
    if opts.json:
        print(json.dumps(info, ensure_ascii=False))
        return 0
    for key, value in info.items():
        if key == "parameters":
            value = ", ".join(f"{k}={v!r}" for k, v in value.items()) or "none"
        elif key == "analyzer":
            value = ("none (fitted to tokens)" if value is None
                     else ", ".join(f"{k}={v!r}" for k, v in value.items()))
        elif key == "average length" and value is not None:
            value = f"{value:.2f} tokens"
        elif isinstance(value, int):
            value = f"{value:,}"
        print(f"{key}: {value}")
    return 0


# ---------------------------------------------------------------------------
# The parser


def parser():
    top = argparse.ArgumentParser(
        prog="quorvex", description="Index texts and search them with quorvex's lexical ranking models.")
    top.add_argument("--version", action="version", version=f"quorvex {quorvex.__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")

    index = commands.add_parser(
        "index", help="texts to an index file",
        description="Fit a model to texts and save it as an index file. The input is a file of text "
                    "lines (a document a line), a file of JSON lines (a document a line, its text in "
                    "--field), a folder of text files (a document a file, found recursively, hidden "
                    "ones left out, in order of their paths), or - for standard input.")
    index.add_argument("input", help="a file, a folder, or - for standard input")
    index.add_argument("-o", "--output", required=True, help="the index file to write")
    index.add_argument("--format", choices=FORMATS, default="auto",
                       help="auto (default): files for a folder, jsonl for a .jsonl or .ndjson file, "
                            "lines otherwise")
    index.add_argument("--field", action="append", metavar="NAME",
                       help="JSON lines: the field holding the text (default: text); repeated, the "
                            "fields of a BM25F document, or texts joined for the other models")
    index.add_argument("--id-field", metavar="NAME", help="JSON lines: the field naming a document (--ids)")
    index.add_argument("--ids", metavar="FILE",
                       help="also write each document's id, one a line: its line number, its path in "
                            "the folder, or its --id-field; `search --ids FILE` shows them")
    index.add_argument("--encoding", default="utf-8", help="of the input files (default: utf-8)")
    index.add_argument("-q", "--quiet", action="store_true", help="no summary line on stderr")
    model = index.add_argument_group("model")
    model.add_argument("--model", choices=list(MODEL_PARAMETERS), default="BM25", help="(default: BM25)")
    model.add_argument("--presence", action="store_true",
                       help="weigh a term by its presence in a document, not its count")
    model.add_argument("--k", type=finite_float)
    model.add_argument("--b", type=finite_floats, help="a list, comma-separated, for BM25F")
    model.add_argument("--delta", type=finite_float)
    model.add_argument("--eps", type=finite_float)
    model.add_argument("--max-iter", type=natural)
    model.add_argument("--w", type=finite_floats, help="BM25F's field weights, comma-separated")
    model.add_argument("--threads", type=natural, default=0,
                       help="native workers analysing the texts (default: 0, every core)")
    bar = model.add_mutually_exclusive_group()
    bar.add_argument("--progress", action="store_true", default=None,
                     help="always draw a progress bar (default: on a terminal, for fits over a second)")
    bar.add_argument("--no-progress", dest="progress", action="store_false")
    analyzer = index.add_argument_group("analyzer", "the stages of quorvex.Analyzer (README: Text in)")
    analyzer.add_argument("--no-lower", action="store_true", help="keep upper case")
    analyzer.add_argument("--pattern", metavar="REGEX", help="tokens are the matches of this regular expression")
    analyzer.add_argument("--no-cjk-bigrams", action="store_true", help="keep runs of CJK characters whole")
    analyzer.add_argument("--stopwords", choices=("english", "none"), default="english",
                          help="(default: english)")
    analyzer.add_argument("--stopwords-file", metavar="FILE", help="stopwords, one a line, instead")
    analyzer.add_argument("--stemmer", default="english", metavar="LANGUAGE",
                          help="a Snowball language, or none (default: english)")
    analyzer.add_argument("--min-length", type=natural, default=1, help="(default: 1)")
    analyzer.add_argument("--max-length", type=natural, default=None, help="(default: no limit)")
    index.set_defaults(run=command_index)

    search = commands.add_parser(
        "search", help="the top k documents of queries",
        description="Rank the documents of an index file for each query, tokenised by the index's "
                    "analyzer: as text (a '# query' line, then rank, document number, score and id, "
                    "tab-separated) or as JSON lines (one object per query).")
    search.add_argument("index", help="an index file")
    search.add_argument("queries", nargs="*", metavar="QUERY",
                        help="queries (default: one a line from standard input)")
    search.add_argument("-k", type=positive, default=10, help="how many documents per query (default: 10)")
    search.add_argument("--json", action="store_true", help="JSON lines")
    search.add_argument("--ids", metavar="FILE", help="the ids `index --ids` wrote, shown with each document")
    search.add_argument("--tokens", action="store_true",
                        help="split queries on white space instead of the index's analyzer")
    search.add_argument("--no-mmap", dest="mmap", action="store_false",
                        help="read the index file whole instead of mapping it")
    search.set_defaults(run=command_search)

    info = commands.add_parser("info", help="what an index file holds",
                               description="Class, documents, terms, parameters, count mode and analyzer.")
    info.add_argument("index", help="an index file")
    info.add_argument("--json", action="store_true", help="one JSON object")
    info.set_defaults(run=command_info)
    return top


def parse(args, argv):
    """The command line, with a search's queries before, between and after
    its options (argparse alone takes the queries of one place only); after
    `--`, every argument is a query, even one that starts with "-"."""
    opts, extra = args.parse_known_args(argv)
    if opts.command == "search":
        unknown = []
        for i, arg in enumerate(extra):
            if arg == "--":
                opts.queries.extend(extra[i + 1:])
                break
            if arg.startswith("-") and arg != "-":
                unknown.append(arg)
            else:
                opts.queries.append(arg)
        extra = unknown
    if extra:
        args.error("unrecognized arguments: " + " ".join(extra))
    return opts


def main(argv=None):
    args = parser()
    opts = parse(args, argv)
    if opts.command is None:
        args.print_help(sys.stderr)
        return 2
    try:
        return opts.run(opts)
    except UserError as e:
        print(f"quorvex {opts.command}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"quorvex {opts.command}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of the output went away (`| head`): no more to say.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 0
