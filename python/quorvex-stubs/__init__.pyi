# Type information for the quorvex extension module (PEP 561 stub package).
# Kept true by `mypy.stubtest quorvex`, which `make test` runs against the
# installed module.
"""Lexical ranking as a native extension: TF-IDF and the BM25 family (BM25, BM11, BM15, BM25L,
BM25Plus, BM25T, and BM25F for documents of several fields).

A model is fitted to tokenised documents (set_model) or to texts through an Analyzer
(fit_texts), ranks bag-of-words queries (get_scores, get_topk, get_topk_docs), and is saved
as an index file (save_index) that load_index(path, mmap=True) maps back, whatever its class.
`python -m quorvex` indexes and searches files from the command line.

The README (the package's description, README.md in its source) is the guide: a quickstart,
the analyzer's stages, every formula, the file formats and the command line."""

from collections.abc import Iterable, Sequence
from typing import Any, ClassVar, SupportsIndex

import numpy as np
import numpy.typing as npt

__version__: str

# The documented types. At run time any sequence but a str converts (tuples
# too) and bytes stand for terms; the stubs keep to what the interface
# documents, so that a str where a list of tokens belongs is caught.
_Documents = list[list[str]]
_TopK = tuple[list[list[float]], list[list[int]]]
# search's filter: a boolean mask of doc_n values, or document indices.
_Filter = npt.NDArray[np.bool_] | npt.NDArray[np.integer[Any]] | Sequence[bool] | Sequence[int]
# search's weights: one float per token of each query.
_Weights = Sequence[Sequence[float]] | npt.NDArray[np.floating[Any]]

class Analyzer:
    """Texts to tokens, natively: runs of letters and digits (or `pattern`), CJK bigrams,
    lower case, length limits, stopwords, then a PyStemmer stemmer.

    Its options are fixed at construction; it equals (and hashes like) another of the same
    options, and pickles as its config."""

    english_stopwords: ClassVar[tuple[str, ...]]
    """The words stopwords="english" drops, lower case, as a tuple of str."""

    def __init__(
        self,
        *,
        lower: bool = True,
        pattern: str | None = None,
        cjk_bigrams: bool = True,
        stopwords: str | Iterable[str] | None = "english",
        stemmer: str | None = "english",
        min_length: int = 1,
        max_length: int | None = None,
    ) -> None:
        """Keyword arguments only; lower and cjk_bigrams take True or False alone (else TypeError).

        ValueError: min_length above max_length, stopwords a str other than "english",
        stemmer "" or a language PyStemmer lacks. TypeError: stopwords neither None, a str
        nor an iterable of str. A bad pattern raises re's error; a stemmer without PyStemmer
        installed, ImportError. Lengths count code points after lower-casing."""

    def __call__(self, texts: Iterable[str], *, threads: int = 1) -> list[list[str]]:
        """One list of tokens per text, in text order, tokens in text order (a text of no
        token gives []); equal tokens of one call are one shared str object.

        TypeError: texts a str, or an item that is not a str. threads native workers
        (0: one per core); the tokens are the same for any number. A pattern runs re with the
        interpreter held."""

    @property
    def config(self) -> dict[str, Any]:
        """The seven options as a new plain dict (lower, pattern, cjk_bigrams, stopwords,
        stemmer, min_length, max_length); Analyzer(**config) builds an equal analyzer.
        Custom stopwords come back as a sorted list without repeats."""

    def __eq__(self, other: object) -> bool:
        """True for an Analyzer of the same options; NotImplemented for any other type."""

    def __hash__(self) -> int:
        """A hash of the options: equal analyzers hash alike."""

    def __getstate__(self) -> dict[str, Any]:
        """Pickling: the config dict."""

    def __setstate__(self, arg0: dict[str, Any]) -> None:
        """Unpickling: rebuilds the analyzer from a config dict, refused as the constructor
        refuses it (TypeError for an unknown key)."""

class Base:
    """The corpus index every model shares, and its queries; a plain Base ranks with the
    tables written to its properties (its set_tf, set_model, save_model and load_model do nothing).

    Thread-safe: each object has a readers-writer lock; queries, saves, pickles and property
    reads share it, every change takes it alone, so a query sees the object wholly before or
    after a change. Every change completes or leaves the object exactly as it was."""

    doc_n: int
    """Number of documents (0 on a fresh object). Writing needs an int >= 0 (else TypeError);
    a later query or set_tf raises IndexError if a used table then covers fewer documents."""
    avgdl: float
    """Mean document length in tokens: NaN after fitting no documents, 0.0 on a fresh
    object and for BM25F (whose lengths are per field)."""
    dl: list[int]
    """A new list of doc_n document lengths (tokens, repeats included), by document index."""
    df: dict[str, float]
    """A new dict: term -> number of documents holding it (a whole float); empty for BM25F."""
    idf: dict[str, float]
    """A new dict: term -> inverse document frequency. A query token with a weight vector
    but no idf entry counts with idf 0.0, which is then stored here."""
    tf: dict[str, list[float]]
    """A new dict: term -> its weight in each of the doc_n documents. Built in full on every
    read (terms x documents floats, about 9 bytes each when saved): read it once, not per
    query, and prefer save_index for large models. Writing replaces the whole table."""
    freq: list[dict[str, int]]
    """A new list of doc_n dicts: each document's term -> count (empty for BM25F)."""
    counts: bool
    """Count mode: True weighs a term by its count in a document, False (default) by its
    presence. Read by set_model, set_tf and fit_texts only; changing it alters no weight
    until the next of those. True or False only (TypeError otherwise). Kept by refits and
    load_model; index files and pickles carry it, and their loads set it."""

    @property
    def analyzer(self) -> Analyzer | None:
        """The Analyzer that made the fitted tokens (fit_texts, or an index file or pickle
        holding one), else None. set_model, load_model and loading an index without one drop it."""

    def __init__(self, *, counts: bool = False) -> None:
        """A fresh, empty object: doc_n 0, avgdl 0.0, empty tables, parameters 0.

        counts is keyword-only and takes True or False alone (counts=1, or a positional
        argument, is a TypeError). Called again on an object, it empties it."""

    def init(self, corpus: _Documents) -> None:
        """Counts a tokenised corpus (documents of tokens): replaces doc_n, dl, avgdl, freq
        and df; leaves idf, tf, the parameters and the analyzer as they were.

        TypeError: corpus a str or not a list of lists of str (tuples and bytes convert).
        RuntimeError: the list changed while it was read."""

    def set_idf(self) -> None:
        """idf[t] = ln(doc_n + 1) - ln(df[t] + 0.5) for every term of df (the BM25 family's);
        other idf entries stay. Raises nothing of its own."""

    def get_scores(self, queries: _Documents) -> list[list[float]]:
        """A list of one list of doc_n floats per query, by document index: the sum over the
        query's tokens (repeats count) of idf[t] * tf[t][i]; unknown tokens add nothing.

        IndexError: a used weight vector holds fewer than doc_n values. ValueError: damage
        found in a mapped file's block. Runs with the interpreter released; memory is
        queries x doc_n Python floats (scores() makes one numpy array instead)."""

    def get_topk(self, queries: _Documents, n: int = 5) -> _TopK:
        """(scores, indices): per query, a list of n floats and a list of n document indices,
        best first: descending score, ascending index on ties, NaN last; exactly the first n
        of the full ranking. Zero-scoring documents fill the list too.

        IndexError "Parameter 'n' exceeds the document length." when n > doc_n (the default 5
        included); TypeError for a negative or float n. Runs with the interpreter released."""

    def get_topk_docs(self, queries: _Documents, docs: list[str], n: int = 5) -> list[list[str]]:
        """Per query, the n strings of docs at get_topk's indices, best first (same order).

        docs[i] stands for document i and is not compared with the corpus. IndexError: n > doc_n,
        or docs too short for a ranked index (only the ranked entries are read)."""

    def search(
        self,
        queries: _Documents,
        k: int = 10,
        *,
        filter: _Filter | None = None,
        weights: _Weights | None = None,
        threads: int = 1,
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
        """(scores, indices): float64/int64 arrays of shape (len(queries), k'), k' = min(k, the
        documents that may be ranked: doc_n, or those the filter allows); rows best first
        (descending score, ascending index on ties, NaN last), get_topk's numbers bit for bit
        without filter and weights. filter: a boolean mask of doc_n values, or document indices
        (any order, repeats allowed). weights: one float per token of each query, scaling its
        contribution. threads: native workers (0: one per core), same answer for any number.
        ValueError: k < 1, a filter of another shape, length or dtype or an index out of range,
        weights not one value per token of each query. TypeError: negative threads."""

    def search_text(
        self, texts: Iterable[str], k: int = 10, *, filter: _Filter | None = None, threads: int = 1
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
        """search(self.analyzer(texts), k, filter=filter, threads=threads), the texts
        tokenised natively: same arrays, shapes, order and errors as search.

        ValueError: the model has no analyzer (fitted from tokens), or k < 1.
        TypeError: texts one str, or an item that is not a str."""

    def scores(self, queries: _Documents, *, threads: int = 1) -> npt.NDArray[np.float64]:
        """A new C-contiguous float64 array of shape (len(queries), doc_n): get_scores'
        numbers bit for bit, written natively (8 bytes per query and document, no Python float).

        threads: native workers (0: one per core); same numbers for any number. Errors as
        get_scores. Runs with the interpreter released."""

    def save_corpus(self, filepath: str, corpus: list[str]) -> None:
        """Writes corpus (one str per document) as a pickled {"corpus": [...]}; touches no table.

        Written to a temporary file beside it and renamed over filepath once complete and
        synced: a failed save keeps the earlier file. OSError (FileNotFoundError,
        PermissionError, IsADirectoryError, ...) when it cannot be written."""

    def load_corpus(self, filepath: str) -> list[Any]:
        """The list stored under "corpus" in a pickle file (as save_corpus writes it).

        Refuses (UnpicklingError) a pickle that names a class or function, or would expand
        to more values than it has bytes. OSError for the path; EOFError for an empty file; UnpicklingError for a damaged
        one; TypeError/ValueError when it holds no dict; KeyError without "corpus"."""

    def set_tf(self, k: float, b: float) -> None:
        """Base's weighting: does nothing (models define their own)."""

    def set_model(self, corpus: _Documents, k: float, b: float) -> None:
        """Base's fit: does nothing (models define their own)."""

    def save_model(self, filepath: str) -> None:
        """Writes the model as one pickled dict of plain values (every table, tf in full:
        about 9 bytes x terms x documents); on a plain Base, writes nothing.

        Written aside and renamed over filepath when complete: a failed save keeps the
        earlier file. MemoryError (naming save_index) when the file could not be built in
        this machine's memory; OSError when it cannot be written."""

    def load_model(self, filepath: str) -> None:
        """Replaces the tables and parameters with a file's (save_model's), any writer class
        whose keys it holds; drops the analyzer, keeps counts; on a plain Base, does nothing.

        Failure leaves the object as it was: OSError for the path, EOFError/UnpicklingError
        for a damaged file or one naming a class, TypeError/ValueError when it holds no dict,
        KeyError for a missing key, RuntimeError ("Unable to cast ...") for a value of the wrong kind."""

    def save_index(self, path: str) -> None:
        """Writes the object's whole state (tables, parameters, counts mode, analyzer) as a
        compact binary index file.

        Written aside and renamed over path once complete and synced: a failed save keeps the
        earlier file. PermissionError when no temporary file can be made beside it, other
        OSError when it cannot be written. Holds the interpreter lock while it writes."""

    def load_index(self, path: str, mmap: bool = False, *, verify: bool = False) -> None:
        """Replaces the whole state with an index file that save_index wrote for this exact class.
        mmap=False reads it, every checksum checked; mmap=True maps it (pages shared between
        processes), checking small sections now and each block on first use (a damaged one raises
        ValueError in that query), all now with verify=True; a mapped object never writes its file.
        Failure leaves the object as it was: ValueError (damaged, newer format, not an index file,
        another class), OSError (missing, a folder, a FIFO or device), TypeError (Base's method
        called on an object of a subclass)."""

    def corpus_statistics(self) -> dict[str, Any]:
        """A new dict {"documents": doc_n, "fields": [{"length": total tokens, "df": {term:
        documents holding it}}]}: one field, one per field for BM25F. Sum the shards' for reweight."""

    def reweight(self, statistics: dict[str, Any]) -> None:
        """Weights this shard again with the whole collection's statistics (the shards'
        corpus_statistics() summed): its documents then score exactly as in one model.

        Replaces df, idf, avgdl and tf; doc_n stays the shard's. TypeError: not a dict;
        ValueError: no 'documents'/'fields' keys, another number of fields, a Base or a
        BM25T (not sharded). KeyError or RuntimeError for malformed fields. Unchanged on failure."""

    def __getstate__(self) -> bytes:
        """Pickling: the bytes of the object's index file (save_index's format)."""

    def __setstate__(self, arg0: bytes) -> None:
        """Unpickling: loads index-file bytes into this object, as load_index does; ValueError
        for damaged bytes or another class's, and the object is left as it was."""

class TFIDF(Base):
    """TF-IDF: w = c / d (c a term's presence or count, d the document length, NaN for d = 0),
    idf = ln(doc_n) - ln(df + 1) (negative for a term in every document). No parameters."""

    def set_tf(self) -> None:  # type: ignore[override]
        """Recomputes tf from dl and freq (c / d). IndexError: dl or freq covers fewer than doc_n documents."""

    def set_idf(self) -> None:
        """idf[t] = ln(doc_n) - ln(df[t] + 1) for every term of df; other entries stay."""

    def set_model(self, corpus: _Documents) -> None:  # type: ignore[override]
        """Fits to a tokenised corpus: a fresh model (init, set_idf, set_tf) moved in whole;
        drops the analyzer. TypeError for a corpus that is not lists of str."""

    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None
    ) -> None:
        """Fits to texts: exactly set_model(analyzer(texts)), keeping analyzer with the model.

        threads: native workers (0: every core). progress: None draws a bar on a terminal for
        fits over a second, True always, False never. ValueError: no texts. TypeError: texts a
        str or an item not a str. Ctrl-C stops it; failure leaves the model as it was."""
    def add_documents(self, corpus: _Documents) -> None:
        """Append documents at indices doc_n, doc_n + 1, ...: afterwards every
        table, score and ranking is that of set_model on the resulting corpus
        with the object's parameters (as they stand) and count mode, at a cost
        that follows the documents added, not the collection. A failure
        leaves the object as it was."""
    def remove_documents(self, indices: Iterable[SupportsIndex]) -> None:
        """Remove the documents at the given indices (negative ones count from
        the end; one repeated is a ValueError, one out of range an IndexError);
        later documents move down, as del does in a list. Afterwards the model
        is exactly set_model on the remaining corpus with its parameters and
        count mode. A failure leaves the object as it was."""

class BM25(Base):
    """BM25: w = (k + 1)·c / (k·(1 - b + b·d/avgdl) + c), idf = ln(doc_n + 1) - ln(df + 0.5).
    Parameters are 0.0 on a fresh object; set_model's defaults are k 1.5, b 0.75."""

    k: float
    """Saturation parameter, as stored by set_model (set_tf does not change it)."""
    b: float
    """Length normalisation (0 none, 1 full), as stored by set_model."""

    def set_tf(self, k: float, b: float) -> None:
        """Reweights the fitted corpus with k and b (not stored) and the current counts mode.
        No checks on the values (a zero denominator gives NaN or inf). IndexError: dl or freq
        covers fewer than doc_n documents."""

    def set_model(self, corpus: _Documents, k: float = 1.5, b: float = 0.75) -> None:
        """Fits to a tokenised corpus: stores k and b, counts, computes idf and tf on a fresh
        model moved in whole; drops the analyzer. TypeError for a corpus that is not lists of str.
        NaN or infinite parameters are taken and give NaN weights."""

    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None, k: float = 1.5, b: float = 0.75
    ) -> None:
        """Fits to texts: exactly set_model(analyzer(texts), k, b), keeping analyzer with the model.

        threads: native workers (0: every core). progress: None draws a bar on a terminal for
        fits over a second, True always, False never. ValueError: no texts, or k/b not finite.
        TypeError: texts a str or an item not a str. Failure leaves the model as it was."""
    def add_documents(self, corpus: _Documents) -> None:
        """Append documents at indices doc_n, doc_n + 1, ...: afterwards every
        table, score and ranking is that of set_model on the resulting corpus
        with the object's parameters (as they stand) and count mode, at a cost
        that follows the documents added, not the collection. A failure
        leaves the object as it was."""
    def remove_documents(self, indices: Iterable[SupportsIndex]) -> None:
        """Remove the documents at the given indices (negative ones count from
        the end; one repeated is a ValueError, one out of range an IndexError);
        later documents move down, as del does in a list. Afterwards the model
        is exactly set_model on the remaining corpus with its parameters and
        count mode. A failure leaves the object as it was."""

class BM11(Base):
    """BM11, BM25 with b = 1: w = (k + 1)·c / (k·d/avgdl + c); NaN for a document of length 0.
    idf = ln(doc_n + 1) - ln(df + 0.5). set_model's default k is 1.5."""

    k: float
    """Saturation parameter, as stored by set_model (set_tf does not change it)."""

    def set_tf(self, k: float) -> None:  # type: ignore[override]
        """Reweights the fitted corpus with k (not stored) and the current counts mode.
        IndexError: dl or freq covers fewer than doc_n documents."""

    def set_model(self, corpus: _Documents, k: float = 1.5) -> None:  # type: ignore[override]
        """Fits to a tokenised corpus: stores k, counts, computes idf and tf on a fresh model
        moved in whole; drops the analyzer. TypeError for a corpus that is not lists of str."""

    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None, k: float = 1.5
    ) -> None:
        """Fits to texts: exactly set_model(analyzer(texts), k), keeping analyzer with the model.

        threads: native workers (0: every core); progress: None (bar on a terminal), True, False.
        ValueError: no texts, or k not finite. TypeError: texts a str or an item not a str.
        Failure leaves the model as it was."""
    def add_documents(self, corpus: _Documents) -> None:
        """Append documents at indices doc_n, doc_n + 1, ...: afterwards every
        table, score and ranking is that of set_model on the resulting corpus
        with the object's parameters (as they stand) and count mode, at a cost
        that follows the documents added, not the collection. A failure
        leaves the object as it was."""
    def remove_documents(self, indices: Iterable[SupportsIndex]) -> None:
        """Remove the documents at the given indices (negative ones count from
        the end; one repeated is a ValueError, one out of range an IndexError);
        later documents move down, as del does in a list. Afterwards the model
        is exactly set_model on the remaining corpus with its parameters and
        count mode. A failure leaves the object as it was."""

class BM15(Base):
    """BM15, BM25 with b = 0: w = (k + 1)·c / (c + k), no length normalisation.
    idf = ln(doc_n + 1) - ln(df + 0.5). set_model's default k is 1.5."""

    k: float
    """Saturation parameter, as stored by set_model (set_tf does not change it)."""

    def set_tf(self, k: float) -> None:  # type: ignore[override]
        """Reweights the fitted corpus with k (not stored) and the current counts mode.
        IndexError: dl or freq covers fewer than doc_n documents."""

    def set_model(self, corpus: _Documents, k: float = 1.5) -> None:  # type: ignore[override]
        """Fits to a tokenised corpus: stores k, counts, computes idf and tf on a fresh model
        moved in whole; drops the analyzer. TypeError for a corpus that is not lists of str."""

    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None, k: float = 1.5
    ) -> None:
        """Fits to texts: exactly set_model(analyzer(texts), k), keeping analyzer with the model.

        threads: native workers (0: every core); progress: None (bar on a terminal), True, False.
        ValueError: no texts, or k not finite. TypeError: texts a str or an item not a str.
        Failure leaves the model as it was."""
    def add_documents(self, corpus: _Documents) -> None:
        """Append documents at indices doc_n, doc_n + 1, ...: afterwards every
        table, score and ranking is that of set_model on the resulting corpus
        with the object's parameters (as they stand) and count mode, at a cost
        that follows the documents added, not the collection. A failure
        leaves the object as it was."""
    def remove_documents(self, indices: Iterable[SupportsIndex]) -> None:
        """Remove the documents at the given indices (negative ones count from
        the end; one repeated is a ValueError, one out of range an IndexError);
        later documents move down, as del does in a list. Afterwards the model
        is exactly set_model on the remaining corpus with its parameters and
        count mode. A failure leaves the object as it was."""

class BM25L(Base):
    """BM25L: c' = c / (1 - b + b·d/avgdl) + delta, w = (k + 1)·c' / (c' + k): a document
    lacking a term still weighs (k + 1)·delta / (delta + k), so it scores above 0.
    set_model's defaults: k 1.5, b 0.75, delta 1.0."""

    k: float
    """Saturation parameter, as stored by set_model (set_tf does not change it)."""
    b: float
    """Length normalisation (0 none, 1 full), as stored by set_model."""
    delta: float
    """Shift added to the normalised frequency before saturation, as stored by set_model."""

    def set_tf(self, k: float, b: float, delta: float) -> None:  # type: ignore[override]
        """Reweights the fitted corpus with k, b and delta (not stored) and the current counts
        mode. IndexError: dl or freq covers fewer than doc_n documents."""

    def set_model(  # type: ignore[override]
        self, corpus: _Documents, k: float = 1.5, b: float = 0.75, delta: float = 1.0
    ) -> None:
        """Fits to a tokenised corpus: stores the parameters, counts, computes idf and tf on a
        fresh model moved in whole; drops the analyzer. TypeError for a corpus that is not lists of str."""

    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None, k: float = 1.5, b: float = 0.75, delta: float = 1.0
    ) -> None:
        """Fits to texts: exactly set_model(analyzer(texts), k, b, delta), keeping analyzer.

        threads: native workers (0: every core); progress: None (bar on a terminal), True, False.
        ValueError: no texts, or a parameter not finite. TypeError: texts a str or an item not
        a str. Failure leaves the model as it was."""
    def add_documents(self, corpus: _Documents) -> None:
        """Append documents at indices doc_n, doc_n + 1, ...: afterwards every
        table, score and ranking is that of set_model on the resulting corpus
        with the object's parameters (as they stand) and count mode, at a cost
        that follows the documents added, not the collection. A failure
        leaves the object as it was."""
    def remove_documents(self, indices: Iterable[SupportsIndex]) -> None:
        """Remove the documents at the given indices (negative ones count from
        the end; one repeated is a ValueError, one out of range an IndexError);
        later documents move down, as del does in a list. Afterwards the model
        is exactly set_model on the remaining corpus with its parameters and
        count mode. A failure leaves the object as it was."""

class BM25Plus(Base):
    """BM25+: the BM25 weight plus delta, so a document lacking a term still weighs delta
    and scores above 0. idf = ln(doc_n + 1) - ln(df + 0.5).
    set_model's defaults: k 1.5, b 0.75, delta 1.0."""

    k: float
    """Saturation parameter, as stored by set_model (set_tf does not change it)."""
    b: float
    """Length normalisation (0 none, 1 full), as stored by set_model."""
    delta: float
    """Amount added to every weight after saturation, as stored by set_model."""

    def set_tf(self, k: float, b: float, delta: float) -> None:  # type: ignore[override]
        """Reweights the fitted corpus with k, b and delta (not stored) and the current counts
        mode. IndexError: dl or freq covers fewer than doc_n documents."""

    def set_model(  # type: ignore[override]
        self, corpus: _Documents, k: float = 1.5, b: float = 0.75, delta: float = 1.0
    ) -> None:
        """Fits to a tokenised corpus: stores the parameters, counts, computes idf and tf on a
        fresh model moved in whole; drops the analyzer. TypeError for a corpus that is not lists of str."""

    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None, k: float = 1.5, b: float = 0.75, delta: float = 1.0
    ) -> None:
        """Fits to texts: exactly set_model(analyzer(texts), k, b, delta), keeping analyzer.

        threads: native workers (0: every core); progress: None (bar on a terminal), True, False.
        ValueError: no texts, or a parameter not finite. TypeError: texts a str or an item not
        a str. Failure leaves the model as it was."""
    def add_documents(self, corpus: _Documents) -> None:
        """Append documents at indices doc_n, doc_n + 1, ...: afterwards every
        table, score and ranking is that of set_model on the resulting corpus
        with the object's parameters (as they stand) and count mode, at a cost
        that follows the documents added, not the collection. A failure
        leaves the object as it was."""
    def remove_documents(self, indices: Iterable[SupportsIndex]) -> None:
        """Remove the documents at the given indices (negative ones count from
        the end; one repeated is a ValueError, one out of range an IndexError);
        later documents move down, as del does in a list. Afterwards the model
        is exactly set_model on the remaining corpus with its parameters and
        count mode. A failure leaves the object as it was."""

class BM25T(Base):
    """BM25T: BM25 with a saturation k_t fitted per term (optk_set) by a damped Newton
    iteration from the start value k. set_model's defaults: k 1.5, b 0.75, eps 0.05,
    max_iter 100. Cannot be sharded: reweight raises ValueError."""

    k: float
    """Start value of every term's fit, as stored by set_model."""
    b: float
    """Length normalisation (0 none, 1 full), as stored by set_model."""
    eps: float
    """Tolerance of the fit's stopping tests, as stored by set_model."""
    max_iter: int
    """Most iterations of one term's fit (0: k_t = k); 0 to 2**32 - 1, else TypeError."""
    optk_set: dict[str, float]
    """A new dict: term -> its fitted saturation k_t, as the last set_tf or set_model left it."""

    def set_tf(self, k: float, b: float, eps: float, max_iter: int) -> None:  # type: ignore[override]
        """Fits every term's k_t and reweights the corpus (the arguments are not stored);
        replaces optk_set and tf. TypeError: max_iter negative or 2**32 or more.
        IndexError: dl or freq covers fewer than doc_n documents."""

    def compute_optimal_k(self, word: str, k: float, sum_log_c: float, eps: float, max_iter: int) -> float:
        """One term's fitted saturation: the Newton fit from k with the target
        (sum_log_c + 1) / df[word]; returns k itself when max_iter is 0, or when k <= 1 and eps > 0.
        Never raises for non-convergence (may return inf or NaN). A word absent from df is
        added to it with 0.0 when the fit reads it."""

    def set_model(  # type: ignore[override]
        self, corpus: _Documents, k: float = 1.5, b: float = 0.75, eps: float = 0.05, max_iter: int = 100
    ) -> None:
        """Fits to a tokenised corpus: stores the parameters, counts, computes idf, optk_set
        and tf on a fresh model moved in whole; drops the analyzer. TypeError for a corpus
        that is not lists of str or a max_iter out of 0..2**32 - 1."""

    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None, k: float = 1.5, b: float = 0.75, eps: float = 0.05, max_iter: int = 100
    ) -> None:
        """Fits to texts: exactly set_model(analyzer(texts), k, b, eps, max_iter), keeping analyzer.

        threads: native workers (0: every core); progress: None (bar on a terminal), True, False.
        ValueError: no texts, or a float parameter not finite. TypeError: texts a str or an
        item not a str. Failure leaves the model as it was."""
    def add_documents(self, corpus: _Documents) -> None:
        """Append documents at indices doc_n, doc_n + 1, ...: afterwards every
        table, score and ranking is that of set_model on the resulting corpus
        with the object's parameters (as they stand) and count mode, at a cost
        that follows the documents added, not the collection. Each term's k depends on every
        document holding it: the k values are all fitted again. A failure
        leaves the object as it was."""
    def remove_documents(self, indices: Iterable[SupportsIndex]) -> None:
        """Remove the documents at the given indices (negative ones count from
        the end; one repeated is a ValueError, one out of range an IndexError);
        later documents move down, as del does in a list. Afterwards the model
        is exactly set_model on the remaining corpus with its parameters and
        count mode. A failure leaves the object as it was."""

class BM25F(Base):
    """BM25F: documents of several fields, corpus[f][i] being field f of document i. Each
    field's frequency is weighted by w[f] and normalised by b[f]; their sum x is saturated
    once, (k + 1)·x / (k + x). idf counts fields: ln(doc_n + 1) - ln(total_df + 0.5).
    dl, df, freq stay empty and avgdl 0.0 (see the field_ properties)."""

    k: float
    """Saturation of the combined frequency, as stored by set_model."""
    b: list[float]
    """Per-field length normalisation, one per field after set_model."""
    w: list[float]
    """Per-field weight, one per field after set_model."""
    field_avgdl: list[float]
    """A new list: each field's mean length in tokens."""
    field_dl: list[list[int]]
    """A new list per field of doc_n lengths: field_dl[f][i] is field f's length in document i."""
    total_df: dict[str, float]
    """A new dict: term -> number of fields in which some document holds it (not documents)."""
    field_freq: list[list[dict[str, int]]]
    """A new list per field of doc_n dicts: field_freq[f][i] is term -> count in field f of document i."""

    def set_tf(self, field_n: int, k: float, b: list[float], w: list[float]) -> None:  # type: ignore[override]
        """Adds each of the first field_n fields' shares onto the weight vectors already in tf,
        then saturates every vector with k (the arguments are not stored): after set_model it
        does not give set_model(..., k, b, w)'s weights. ValueError: field_n above the fields
        stored or above len(b) or len(w). IndexError: a table covers fewer than doc_n documents."""

    def set_idf(self) -> None:
        """idf[t] = ln(doc_n + 1) - ln(total_df[t] + 0.5) for every term of total_df; other
        entries stay."""

    def set_model(  # type: ignore[override]
        self,
        corpus: list[_Documents],
        k: float = 1.5,
        b: list[float] = ...,
        w: list[float] = ...,
    ) -> None:
        """Fits to a field-major corpus (b defaults to [0.75, 0.75], w to [3.0, 1.0]): b and w
        are cut or padded (with 0.75 and 1.0) to the number of fields; a fresh model is moved
        in whole, dropping the analyzer. ValueError: fields of different document counts.
        TypeError for a corpus that is not lists of lists of str."""

    def fit_texts(
        self,
        texts: Iterable[Iterable[str]],
        analyzer: Analyzer,
        *,
        threads: int = 1,
        progress: bool | None = None,
        k: float = 1.5,
        b: list[float] = ...,
        w: list[float] = ...,
    ) -> None:
        """Fits to documents given as lists of field texts (document-major, unlike set_model):
        exactly set_model of the analysed fields, keeping analyzer with the model.

        ValueError: no documents, documents of no field or of different field counts, or a
        parameter not finite. TypeError: a document that is a str, or a text not a str.
        threads, progress as for the other models; failure leaves the model as it was."""

    def get_topk_docs(  # type: ignore[override]
        self, queries: _Documents, docs: list[dict[str, str]], n: int = 5
    ) -> list[list[dict[str, str]]]:
        """Per query, copies of the n dicts of docs at get_topk's indices, best first (same order).

        IndexError: n > doc_n, or docs too short for a ranked index (only ranked entries are
        read). Key order of a copy may differ from the given dict's."""
    def add_documents(self, corpus: list[list[list[str]]]) -> None:
        """Append documents at indices doc_n, doc_n + 1, ...: afterwards every
        table, score and ranking is that of set_model on the resulting corpus
        with the object's parameters (as they stand) and count mode, at a cost
        that follows the documents added, not the collection. Each document is a list of its
        fields' tokens, one list per field (documents of fields, as fit_texts
        takes them). A failure
        leaves the object as it was."""
    def remove_documents(self, indices: Iterable[SupportsIndex]) -> None:
        """Remove the documents at the given indices (negative ones count from
        the end; one repeated is a ValueError, one out of range an IndexError);
        later documents move down, as del does in a list. Afterwards the model
        is exactly set_model on the remaining corpus with its parameters and
        count mode. A failure leaves the object as it was."""

def load_index(path: str, mmap: bool = False, *, verify: bool = False) -> Base:
    """A new object of the class the index file holds (any of them), loaded as that class's
    load_index(path, mmap, verify=verify) would load it.

    mmap=True maps the file (loads in microseconds; blocks checked on first use, all now with
    verify=True). ValueError: damaged, newer format, not an index file, or an unknown class.
    OSError: missing, a folder, a FIFO or a device (refused before any wait)."""
