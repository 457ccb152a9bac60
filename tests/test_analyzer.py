"""The native analyzer against its plain-Python reference (analyzer_reference.py),
fit_texts against set_model on the analyzer's tokens, bit for bit, and the
analyzer kept with the index: files, pickles, refits and failed fits."""

import copy
import pickle
import re
import struct
import sys

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import quorvex
from analyzer_reference import Reference, known, known_text
from conftest import OWN_PROPERTIES

MODELS = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]


def reference(**options):
    return Reference(english=quorvex.Analyzer.english_stopwords, **options)


def stemmer_available():
    try:
        import Stemmer  # noqa: F401
    except ImportError:
        return False
    return True


needs_stemmer = pytest.mark.skipif(not stemmer_available(), reason="PyStemmer is not installed")

# Characters that the rules treat apart: sigma in its three forms, the dotted
# capital I (two characters in lower case), letters that are cased but not
# case-ignorable and the reverse, combining marks (no token characters),
# digits and numbers of other scripts, the underscore, kana, hangul, Han and
# their marks, full-width Latin, and separators.
SPECIAL = list("ΣσςİıIiAaZzΟΔΟΣ東京都タワー한국어日本ー々〇ｱｰＡｂ１_'.:-\u0301\u0307\u0345\u02b0٣४²½Ⅻ \t\n")
TEXT = st.text(st.one_of(st.characters(), st.sampled_from(SPECIAL)), max_size=40).map(known_text)

# The stages without stopwords and stemming (the default has English ones).
NEUTRAL = dict(stopwords=None, stemmer=None)

OPTION_SETS = [
    pytest.param({}, id="default", marks=needs_stemmer),
    pytest.param(NEUTRAL, id="neutral"),
    pytest.param(dict(NEUTRAL, lower=False), id="no-lower"),
    pytest.param(dict(NEUTRAL, cjk_bigrams=False), id="no-cjk-bigrams"),
    pytest.param(dict(NEUTRAL, min_length=2, max_length=4), id="lengths"),
    pytest.param(dict(NEUTRAL, stopwords=["the", "σος", "東京", "i̇"]), id="stopwords"),
    pytest.param(dict(NEUTRAL, stopwords="english", min_length=0), id="english"),
    pytest.param(dict(NEUTRAL, pattern=r"\S+"), id="pattern-nonspace"),
    pytest.param(dict(NEUTRAL, pattern=r"(\w)(\w)?"), id="pattern-groups"),
    pytest.param(dict(NEUTRAL, pattern=r"x*"), id="pattern-empty-matches"),
]


# ---------------------------------------------------------------------------
# The analyzer's tokens


@pytest.mark.parametrize("options", OPTION_SETS)
@given(texts=st.lists(TEXT, max_size=6))
def test_tokens_follow_the_reference(options, texts):
    assert quorvex.Analyzer(**options)(texts) == reference(**options)(texts)


@pytest.mark.parametrize("text, tokens", [
    ("Hello, World!", ["hello", "world"]),
    ("x_y snake_case", ["x", "y", "snake", "case"]),
    ("ΟΔΟΣ ΟΔΟΣΣ Σ", ["οδος", "οδοσς", "σ"]),
    ("İstanbul", ["i̇stanbul"]),
    ("cafe\u0301 naïve", ["cafe", "naïve"]),          # a combining mark ends a token, as in re
    ("٣٤ ²½ Ⅻ", ["٣٤", "²½", "ⅻ"]),
    ("東京タワーabc 日", ["東京", "京タ", "タワ", "ワー", "abc", "日"]),
    ("한국어", ["한국", "국어"]),
    ("", []),
])
def test_documented_examples(text, tokens):
    assert quorvex.Analyzer(**NEUTRAL)([text]) == [tokens]


def test_every_code_point_alone_and_in_context():
    """Every code point (surrogates included: they only separate), alone, after
    and before a sigma inside one token of a custom pattern: the tables agree
    with re, str.lower and final sigma for each."""
    alone = [chr(c) for c in range(0x110000) if known(chr(c))]
    assert len(alone) > 280_000
    assert quorvex.Analyzer(**NEUTRAL)(alone) == reference(**NEUTRAL)(alone)
    # Final sigma looks at the characters around it within the token.
    text = " ".join(f"A{chr(c)}Σ Σ{chr(c)}a" for c in range(0x80, 0x110000, 7)
                    if not chr(c).isspace() and known(chr(c)))
    options = dict(NEUTRAL, pattern=r"\S+")
    assert quorvex.Analyzer(**options)([text]) == reference(**options)([text])


@needs_stemmer
@given(texts=st.lists(TEXT, max_size=6))
def test_stemmed_tokens_follow_the_reference(texts):
    options = dict(stopwords="english", stemmer="english")
    assert quorvex.Analyzer(**options)(texts) == reference(**options)(texts)


def test_threads_give_the_same_tokens():
    texts = [f"word{i % 97} Text {i} 東京{i % 5}" for i in range(3000)] + [""]
    analyzer = quorvex.Analyzer(**NEUTRAL)
    expected = reference(**NEUTRAL)(texts)
    for threads in (1, 2, 3, 0):
        assert analyzer(texts, threads=threads) == expected


def test_equal_tokens_share_one_str():
    tokens = quorvex.Analyzer()(["Alpha beta", "ALPHA"])
    assert tokens[0][0] is tokens[1][0]


# ---------------------------------------------------------------------------
# Options, equality, repr, config and pickling


CONFIGS = [
    {},
    dict(lower=False, cjk_bigrams=False, min_length=0, max_length=7),
    dict(stopwords=["b", "a", "a"], pattern=r"\w+"),
    dict(stopwords="english"),
]


@pytest.mark.parametrize("options", CONFIGS)
def test_config_rebuilds_the_same_analyzer(options):
    analyzer = quorvex.Analyzer(**options)
    config = analyzer.config
    assert set(config) == {"lower", "pattern", "cjk_bigrams", "stopwords", "stemmer", "min_length", "max_length"}
    for again in (quorvex.Analyzer(**config), pickle.loads(pickle.dumps(analyzer)), copy.deepcopy(analyzer),
                  eval(repr(analyzer), {"quorvex": quorvex})):
        assert again == analyzer and hash(again) == hash(analyzer) and again.config == config
    assert analyzer != quorvex.Analyzer(min_length=5)
    assert analyzer != "not an analyzer"


def test_stopword_iterables_are_sets():
    assert quorvex.Analyzer(stopwords=("b", "a", "a")).config["stopwords"] == ["a", "b"]
    assert quorvex.Analyzer(stopwords=iter(["a", "b"])) == quorvex.Analyzer(stopwords={"b", "a"})
    assert quorvex.Analyzer(stopwords=[]) != quorvex.Analyzer()
    english = quorvex.Analyzer.english_stopwords
    assert "the" in english and "fox" not in english


@pytest.mark.parametrize("options, error, message", [
    (dict(stopwords="german"), ValueError, "stopwords must be None, 'english'"),
    (dict(stopwords=["a", 1]), TypeError, "stopwords must be str"),
    (dict(stopwords=5), TypeError, "stopwords must be None"),
    (dict(pattern="("), re.error, ""),
    (dict(lower=1), TypeError, ""),
    (dict(min_length=-1), TypeError, ""),
    (dict(stemmer=""), ValueError, "stemmer must be None"),
    (dict(min_length=4, max_length=3), ValueError, "min_length 4 is above max_length 3: the analyzer would keep no"),
])
def test_refused_options(options, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        quorvex.Analyzer(**options)


def test_options_are_keyword_only():
    with pytest.raises(TypeError):
        quorvex.Analyzer(True)


@pytest.mark.parametrize("texts, message", [
    ("a str", "texts must be a list of str, not a str"), ([b"bytes"], "text 0 is a bytes"),
    (["ok", None], "text 1 is a NoneType"), (5, "incompatible function arguments"),
])
def test_texts_must_be_strs(texts, message):
    with pytest.raises(TypeError, match=message):
        quorvex.Analyzer()(texts)


@needs_stemmer
def test_unknown_stemmer_language():
    with pytest.raises(ValueError, match="PyStemmer has no stemmer for 'klingon'"):
        quorvex.Analyzer(stemmer="klingon")


def test_missing_pystemmer_is_named(monkeypatch):
    monkeypatch.setitem(sys.modules, "Stemmer", None)
    with pytest.raises(ImportError, match="needs PyStemmer"):
        quorvex.Analyzer(stemmer="english")


# ---------------------------------------------------------------------------
# fit_texts: the model set_model gives on the analyzer's tokens, bit for bit

TEXTS = [
    "The quick brown fox jumps over the lazy dog",
    "",
    "Fox, FOX and fox: foxes!",
    "東京タワー 東京 日本語のテキスト",
    "ΟΔΟΣ οδος Straße STRASSE İstanbul",
    "running runner runs ran",
    " ".join(["echo"] * 300),                         # a count past one byte
    "numbers 42 ٣٤ ²½ and_underscores",
    "the the the",
]
FIELDED = [[t, TEXTS[(i + 3) % len(TEXTS)]] for i, t in enumerate(TEXTS)]
ANALYZERS = [
    pytest.param(dict(), id="default"),
    pytest.param(dict(stopwords="english", stemmer="english", min_length=2), id="stemmed", marks=needs_stemmer),
    pytest.param(dict(pattern=r"\w+", cjk_bigrams=False, lower=False), id="pattern"),
]


def section_bytes(path):
    """An index file's sections by name (the format of docs/index-format.md)."""
    with open(path, "rb") as f:
        data = f.read()
    count, = struct.unpack_from("<I", data, 40)
    table, = struct.unpack_from("<Q", data, 48)
    sections = {}
    for i in range(count):
        name, offset, size = struct.unpack_from("<32sQQ", data, table + 64 * i)
        sections[name.rstrip(b"\0").decode()] = data[offset:offset + size]
    return sections


def state(model, cls):
    names = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq", "counts"] + OWN_PROPERTIES[cls]
    # repr keeps dict order, the sign of zero and every digit of a float.
    return repr([getattr(model, name) for name in names])


def tokens_fit(cls, analyzer, texts, counts, params):
    model = getattr(quorvex, cls)(counts=counts)
    if cls == "BM25F":
        fields = len(texts[0]) if texts else 0
        model.set_model([analyzer([doc[f] for doc in texts]) for f in range(fields)], **params)
    else:
        model.set_model(analyzer(texts), **params)
    return model


PARAMS = {"BM25": dict(k=1.2, b=0.5), "BM25T": dict(max_iter=7), "BM25F": dict(w=[2.0, 0.5]), "BM11": dict(k=0.9)}


@pytest.mark.parametrize("options", ANALYZERS)
@pytest.mark.parametrize("counts", [False, True])
@pytest.mark.parametrize("cls", MODELS)
def test_fit_texts_equals_set_model_of_the_tokens(tmp_path, cls, counts, options):
    analyzer = quorvex.Analyzer(**options)
    texts = FIELDED if cls == "BM25F" else TEXTS
    params = PARAMS.get(cls, {})
    want = tokens_fit(cls, analyzer, texts, counts, params)
    want.save_index(str(tmp_path / "tokens.idx"))
    want_sections = section_bytes(str(tmp_path / "tokens.idx"))
    queries = analyzer(["fox tower", "the echo", "日本"]) + [["unknown"], []]
    for threads in (1, 2):
        got = getattr(quorvex, cls)(counts=counts)
        got.fit_texts(texts, analyzer, threads=threads, progress=False, **params)
        assert state(got, cls) == state(want, cls)
        assert repr(got.get_scores(queries)) == repr(want.get_scores(queries))
        assert got.get_topk(queries, n=3) == want.get_topk(queries, n=3)
        got.save_index(str(tmp_path / "texts.idx"))
        sections = section_bytes(str(tmp_path / "texts.idx"))
        assert sections.pop("analyzer")
        assert sections == want_sections
        assert got.analyzer == analyzer and want.analyzer is None


def many_texts(seed=7, n=4000):
    """Texts of words that stem together and apart ("lock", "locks",
    "locking"), new words to the end, and a few counts past one byte."""
    import random
    rng = random.Random(seed)
    bases = ["".join(rng.choice("bcdfgklmnprstv") + rng.choice("aeiou") for _ in range(3)) for _ in range(3000)]
    texts = []
    for i in range(n):
        # Later texts reach further into the words: new surfaces keep coming.
        reach = 50 + i * len(bases) // n
        words = [rng.choice(bases[:reach]) + rng.choice(["", "s", "ing", "ed"]) for _ in range(rng.randint(0, 90))]
        texts.append(" ".join(words))
    texts[17] = " ".join(["repeat"] * 300)
    texts[n - 5] = "repeat " * 256 + texts[n - 5]
    return texts


@pytest.mark.parametrize("options", ANALYZERS[:2])
def test_fit_texts_on_many_texts_is_the_same_fit_at_every_thread_count(tmp_path, options):
    # Enough postings that the table is sorted and packed in several ranges
    # of terms, and texts that are cut into several parts whose surfaces are
    # merged and stemmed while later parts are analysed.
    analyzer = quorvex.Analyzer(**options)
    texts = many_texts()
    want = quorvex.BM25(counts=True)
    want.set_model(analyzer(texts))
    assert max(want.freq[17].values()) == 300
    queries = analyzer(["repeat locking", texts[5][:40], texts[-1][-40:]])
    want.save_index(str(tmp_path / "tokens.idx"))
    want_sections = section_bytes(str(tmp_path / "tokens.idx"))
    for threads in (1, 2, 3, 8):
        got = quorvex.BM25(counts=True)
        got.fit_texts(texts, analyzer, threads=threads, progress=False)
        assert got.get_topk(queries, n=10) == want.get_topk(queries, n=10)
        got.save_index(str(tmp_path / "texts.idx"))
        sections = section_bytes(str(tmp_path / "texts.idx"))
        assert sections.pop("analyzer")
        assert sections == want_sections


def test_a_stemmer_failing_part_way_fails_the_fit_and_changes_nothing(monkeypatch):
    # The stemmer is called for each run of new words while other threads
    # analyse later texts: its failure there ends them all and reaches the
    # caller, and the model keeps its fit.
    import types

    class Failing:
        calls = 0

        def __init__(self, language, cache):
            pass

        def stemWords(self, words):
            Failing.calls += 1
            if Failing.calls == 3:
                raise RuntimeError("stemmer broke")
            return [w[:4] for w in words]

    fake = types.SimpleNamespace(algorithms=lambda: ["english"], Stemmer=Failing)
    monkeypatch.setitem(sys.modules, "Stemmer", fake)
    analyzer = quorvex.Analyzer(stemmer="english")
    model = quorvex.BM25()
    model.fit_texts(TEXTS, analyzer, progress=False)
    before = state(model, "BM25")
    Failing.calls = 1
    with pytest.raises(RuntimeError, match="stemmer broke"):
        model.fit_texts(many_texts(), analyzer, threads=3, progress=False)
    assert Failing.calls == 3
    assert state(model, "BM25") == before


NAN, INF = float("nan"), float("inf")


# Mistakes of the caller's that fit_texts explains: no texts (an exhausted
# generator, an empty file), documents of no field, parameters that are not
# finite numbers (set_model takes them and fills the model with NaN).
@pytest.mark.parametrize("cls, call, message", [
    ("BM25", lambda m, a: m.fit_texts([], a), "fit_texts() got no texts: a model is fitted to one text or more"),
    ("TFIDF", lambda m, a: m.fit_texts(iter(()), a), "fit_texts() got no texts"),
    ("BM25F", lambda m, a: m.fit_texts([], a), "fit_texts() got no documents, or documents of no field"),
    ("BM25F", lambda m, a: m.fit_texts([[], []], a), "documents of no field"),
    ("BM25", lambda m, a: m.fit_texts(TEXTS, a, k=NAN), "fit_texts() takes finite parameters: k is nan"),
    ("BM25", lambda m, a: m.fit_texts(TEXTS, a, k=1.2, b=INF), "finite parameters: b is inf"),
    ("BM25L", lambda m, a: m.fit_texts(TEXTS, a, delta=-INF), "finite parameters: delta is -inf"),
    ("BM25T", lambda m, a: m.fit_texts(TEXTS, a, eps=NAN), "finite parameters: eps is nan"),
    ("BM25F", lambda m, a: m.fit_texts(FIELDED, a, w=[1.0, NAN]), "finite parameters: w[1] is nan"),
    ("BM25F", lambda m, a: m.fit_texts(FIELDED, a, b=[0.5, 0.5], k=INF), "finite parameters: k is inf"),
])
def test_fit_texts_explains_what_the_caller_got_wrong(cls, call, message):
    first = quorvex.Analyzer(stopwords=["x"])
    model = getattr(quorvex, cls)(counts=True)
    model.fit_texts(FIELDED if cls == "BM25F" else TEXTS, first)
    before = state(model, cls)
    with pytest.raises(ValueError, match=re.escape(message)):
        call(model, quorvex.Analyzer())
    assert state(model, cls) == before and model.analyzer == first


def test_fit_texts_checks_parameters_before_reading_texts():
    read = []

    def texts():
        for text in TEXTS:
            read.append(text)
            yield text

    with pytest.raises(ValueError, match="k is nan"):
        quorvex.BM25().fit_texts(texts(), quorvex.Analyzer(), k=NAN)
    assert read == []
    # set_model keeps taking them, as it always has.
    model = quorvex.BM25()
    model.set_model([["a"], ["b"]], k=NAN)
    assert model.tf["a"][0] != model.tf["a"][0]     # NaN


def test_fit_texts_signature():
    doc = quorvex.BM25.fit_texts.__doc__.splitlines()[0]
    assert doc == ("fit_texts(self: quorvex.BM25, texts: Iterable[str], analyzer: quorvex.Analyzer, *, "
                   "threads: int = 1, progress: Optional[bool] = None, k: float = 1.5, b: float = 0.75) -> None")
    with pytest.raises(TypeError):
        quorvex.BM25().fit_texts(["a"], quorvex.Analyzer(), 1)   # threads is keyword-only


# ---------------------------------------------------------------------------
# The analyzer kept with the model


@pytest.mark.parametrize("cls", ["BM25", "BM25T", "BM25F", "TFIDF"])
def test_analyzer_survives_index_files_and_pickles(tmp_path, cls):
    analyzer = quorvex.Analyzer(stopwords=["the", "and"], pattern=r"\w+", max_length=9, lower=False)
    model = getattr(quorvex, cls)(counts=True)
    model.fit_texts(FIELDED if cls == "BM25F" else TEXTS, analyzer)
    path = str(tmp_path / "m.idx")
    model.save_index(path)
    for mapped in (False, True):
        loaded = getattr(quorvex, cls)()
        loaded.load_index(path, mmap=mapped)
        assert loaded.analyzer == analyzer and state(loaded, cls) == state(model, cls)
    for clone in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        assert clone.analyzer == analyzer and state(clone, cls) == state(model, cls)


QUERIES = ["quick FOX", "", "東京", "straße runs", "unknownword the", "echo echo fox"]


@pytest.mark.parametrize("options", ANALYZERS)
@pytest.mark.parametrize("cls", ["BM25", "BM25F"])
def test_search_text_is_search_of_the_analyzed_queries(tmp_path, cls, options):
    analyzer = quorvex.Analyzer(**options)
    model = getattr(quorvex, cls)(counts=True)
    model.fit_texts(FIELDED if cls == "BM25F" else TEXTS, analyzer)
    path = str(tmp_path / "m.idx")
    model.save_index(path)
    mapped = quorvex.BM25F() if cls == "BM25F" else quorvex.BM25()
    mapped.load_index(path, mmap=True)
    tokens = analyzer(QUERIES)
    for k, keep in [(3, None), (len(TEXTS), [0, 2, 5, 6]), (1, np.arange(len(TEXTS)) % 2 == 0)]:
        want = model.search(tokens, k=k, filter=keep)
        for m in (model, mapped, pickle.loads(pickle.dumps(model))):
            for threads in (1, 2):
                got = m.search_text(QUERIES, k=k, filter=keep, threads=threads)
                assert all(np.array_equal(g, w) for g, w in zip(got, want))
    assert [list(s.shape) for s in model.search_text([], k=2)] == [[0, 2], [0, 2]]


@pytest.mark.parametrize("make, texts, error, message", [
    (lambda: quorvex.BM25(), ["fox"], ValueError, "fitted from texts"),
    (lambda: fitted_on_tokens(), ["fox"], ValueError, "fitted from texts"),
    (lambda: fitted_on_texts(), "fox", TypeError, "not one str"),
    (lambda: fitted_on_texts(), [b"fox"], TypeError, "must be str"),
    (lambda: fitted_on_texts(), ["fox"], ValueError, "k must be at least 1"),
])
def test_search_text_refusals(make, texts, error, message):
    model = make()
    k = 0 if message.startswith("k must") else 2
    with pytest.raises(error, match=message):
        model.search_text(texts, k=k)


def fitted_on_tokens():
    model = quorvex.BM25()
    model.set_model([["fox"], ["dog"]])
    return model


def fitted_on_texts():
    model = quorvex.BM25()
    model.fit_texts(TEXTS, quorvex.Analyzer())
    return model


def test_a_fit_on_tokens_or_a_model_file_drops_the_analyzer(tmp_path):
    model = quorvex.BM25()
    model.fit_texts(TEXTS, quorvex.Analyzer())
    path = str(tmp_path / "m.pkl")
    model.save_model(path)
    model.load_model(path)
    assert model.analyzer is None
    model.fit_texts(TEXTS, quorvex.Analyzer())
    model.set_model([["a"]])
    assert model.analyzer is None
    model.save_index(str(tmp_path / "plain.idx"))
    assert "analyzer" not in section_bytes(str(tmp_path / "plain.idx"))
    loaded = quorvex.BM25()
    loaded.fit_texts(TEXTS, quorvex.Analyzer())
    loaded.load_index(str(tmp_path / "plain.idx"))
    assert loaded.analyzer is None


def test_damaged_files_of_a_model_with_an_analyzer_are_refused(tmp_path):
    """Every flipped byte of a file with an analyzer section, loaded in both
    modes in a child process (test_index's harness): refused with ValueError
    or loaded, never a crash."""
    import subprocess
    from test_index import DAMAGE
    path = str(tmp_path / "texts.idx")
    model = quorvex.BM25()
    model.fit_texts(["a b", "b c"], quorvex.Analyzer(stopwords=["zz"], pattern=r"\w+", max_length=5))
    model.save_index(path)
    assert "analyzer" in section_bytes(path)
    proc = subprocess.run([sys.executable, "-c", DAMAGE, "BM25", path, "flip"], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    refused, _ = map(int, proc.stdout.split())
    assert refused > 0


@pytest.mark.parametrize("call, error", [
    (lambda m, a: m.fit_texts(["ok", 3], a), TypeError),
    (lambda m, a: m.fit_texts("a str", a), TypeError),
    (lambda m, a: m.fit_texts(["ok"], a, progress="yes"), TypeError),
    (lambda m, a: m.fit_texts(["ok"], "not an analyzer"), TypeError),
    (lambda m, a: m.fit_texts(["ok"], a, threads=-1), TypeError),
])
def test_failed_fit_leaves_the_model_as_it_was(call, error):
    first = quorvex.Analyzer(stopwords=["x"])
    model = quorvex.BM25(counts=True)
    model.fit_texts(TEXTS, first)
    before = state(model, "BM25")
    with pytest.raises(error):
        call(model, quorvex.Analyzer())
    assert state(model, "BM25") == before and model.analyzer == first


@pytest.mark.parametrize("fields", [[["a", "b"], ["c"]], [["a"], "bc"], [["a"], 3]])
def test_bm25f_documents_need_the_same_fields(fields):
    model = quorvex.BM25F()
    model.fit_texts(FIELDED, quorvex.Analyzer())
    before = state(model, "BM25F")
    with pytest.raises((ValueError, TypeError)):
        model.fit_texts(fields, quorvex.Analyzer())
    assert state(model, "BM25F") == before


def test_texts_may_be_any_iterable():
    analyzer = quorvex.Analyzer()
    from_list = quorvex.BM25()
    from_list.fit_texts(TEXTS, analyzer)
    from_generator = quorvex.BM25()
    from_generator.fit_texts((t for t in TEXTS), analyzer)
    assert state(from_generator, "BM25") == state(from_list, "BM25")
    assert analyzer(tuple(TEXTS)) == analyzer(TEXTS)


# ---------------------------------------------------------------------------
# Progress


def test_progress_plain_bar(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)       # as if not installed
    quorvex.BM25().fit_texts(TEXTS * 100, quorvex.Analyzer(), progress=True)
    err = capsys.readouterr().err
    assert f"Analysing: {len(TEXTS) * 100}/{len(TEXTS) * 100} texts (100%)" in err
    assert f"Counting: {len(TEXTS) * 100}/{len(TEXTS) * 100} texts (100%)" in err


def test_progress_through_tqdm(capsys):
    pytest.importorskip("tqdm")
    quorvex.BM25().fit_texts(TEXTS * 100, quorvex.Analyzer(), progress=True)
    err = capsys.readouterr().err
    assert "Counting" in err and "100%|" in err


@pytest.mark.parametrize("progress", [False, None])
def test_no_progress_when_off_or_not_a_terminal(capsys, progress):
    quorvex.BM25().fit_texts(TEXTS * 100, quorvex.Analyzer(), progress=progress)
    assert capsys.readouterr().err == ""
