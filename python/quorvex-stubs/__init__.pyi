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
    english_stopwords: ClassVar[tuple[str, ...]]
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
    ) -> None: ...
    def __call__(self, texts: Iterable[str], *, threads: int = 1) -> list[list[str]]: ...
    @property
    def config(self) -> dict[str, Any]: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, arg0: dict[str, Any]) -> None: ...

class Base:
    doc_n: int
    avgdl: float
    dl: list[int]
    df: dict[str, float]
    idf: dict[str, float]
    tf: dict[str, list[float]]
    freq: list[dict[str, int]]
    counts: bool
    @property
    def analyzer(self) -> Analyzer | None: ...
    def __init__(self, *, counts: bool = False) -> None: ...
    def init(self, corpus: _Documents) -> None: ...
    def set_idf(self) -> None: ...
    def get_scores(self, queries: _Documents) -> list[list[float]]: ...
    def get_topk(self, queries: _Documents, n: int = 5) -> _TopK: ...
    def get_topk_docs(self, queries: _Documents, docs: list[str], n: int = 5) -> list[list[str]]: ...
    def search(
        self,
        queries: _Documents,
        k: int = 10,
        *,
        filter: _Filter | None = None,
        weights: _Weights | None = None,
        threads: int = 1,
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]: ...
    def search_text(
        self, texts: Iterable[str], k: int = 10, *, filter: _Filter | None = None, threads: int = 1
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]: ...
    def scores(self, queries: _Documents, *, threads: int = 1) -> npt.NDArray[np.float64]: ...
    def save_corpus(self, filepath: str, corpus: list[str]) -> None: ...
    def load_corpus(self, filepath: str) -> list[Any]: ...
    def set_tf(self, k: float, b: float) -> None: ...
    def set_model(self, corpus: _Documents, k: float, b: float) -> None: ...
    def save_model(self, filepath: str) -> None: ...
    def load_model(self, filepath: str) -> None: ...
    def save_index(self, path: str) -> None: ...
    def load_index(self, path: str, mmap: bool = False, *, verify: bool = False) -> None: ...
    def corpus_statistics(self) -> dict[str, Any]: ...
    def reweight(self, statistics: dict[str, Any]) -> None: ...
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, arg0: bytes) -> None: ...

class TFIDF(Base):
    def set_tf(self) -> None: ...  # type: ignore[override]
    def set_idf(self) -> None: ...
    def set_model(self, corpus: _Documents) -> None: ...  # type: ignore[override]
    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None
    ) -> None: ...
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
    k: float
    b: float
    def set_tf(self, k: float, b: float) -> None: ...
    def set_model(self, corpus: _Documents, k: float = 1.5, b: float = 0.75) -> None: ...
    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None, k: float = 1.5, b: float = 0.75
    ) -> None: ...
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
    k: float
    def set_tf(self, k: float) -> None: ...  # type: ignore[override]
    def set_model(self, corpus: _Documents, k: float = 1.5) -> None: ...  # type: ignore[override]
    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None, k: float = 1.5
    ) -> None: ...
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
    k: float
    def set_tf(self, k: float) -> None: ...  # type: ignore[override]
    def set_model(self, corpus: _Documents, k: float = 1.5) -> None: ...  # type: ignore[override]
    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None, k: float = 1.5
    ) -> None: ...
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
    k: float
    b: float
    delta: float
    def set_tf(self, k: float, b: float, delta: float) -> None: ...  # type: ignore[override]
    def set_model(  # type: ignore[override]
        self, corpus: _Documents, k: float = 1.5, b: float = 0.75, delta: float = 1.0
    ) -> None: ...
    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None, k: float = 1.5, b: float = 0.75, delta: float = 1.0
    ) -> None: ...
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
    k: float
    b: float
    delta: float
    def set_tf(self, k: float, b: float, delta: float) -> None: ...  # type: ignore[override]
    def set_model(  # type: ignore[override]
        self, corpus: _Documents, k: float = 1.5, b: float = 0.75, delta: float = 1.0
    ) -> None: ...
    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None, k: float = 1.5, b: float = 0.75, delta: float = 1.0
    ) -> None: ...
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
    k: float
    b: float
    eps: float
    max_iter: int
    optk_set: dict[str, float]
    def set_tf(self, k: float, b: float, eps: float, max_iter: int) -> None: ...  # type: ignore[override]
    def compute_optimal_k(self, word: str, k: float, sum_log_c: float, eps: float, max_iter: int) -> float: ...
    def set_model(  # type: ignore[override]
        self, corpus: _Documents, k: float = 1.5, b: float = 0.75, eps: float = 0.05, max_iter: int = 100
    ) -> None: ...
    def fit_texts(
        self, texts: Iterable[str], analyzer: Analyzer, *, threads: int = 1, progress: bool | None = None, k: float = 1.5, b: float = 0.75, eps: float = 0.05, max_iter: int = 100
    ) -> None: ...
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
    k: float
    b: list[float]
    w: list[float]
    field_avgdl: list[float]
    field_dl: list[list[int]]
    total_df: dict[str, float]
    field_freq: list[list[dict[str, int]]]
    def set_tf(self, field_n: int, k: float, b: list[float], w: list[float]) -> None: ...  # type: ignore[override]
    def set_idf(self) -> None: ...
    def set_model(  # type: ignore[override]
        self,
        corpus: list[_Documents],
        k: float = 1.5,
        b: list[float] = ...,
        w: list[float] = ...,
    ) -> None: ...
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
    ) -> None: ...
    def get_topk_docs(  # type: ignore[override]
        self, queries: _Documents, docs: list[dict[str, str]], n: int = 5
    ) -> list[list[dict[str, str]]]: ...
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

def load_index(path: str, mmap: bool = False, *, verify: bool = False) -> Base: ...
