"""Shared corpora and the `impl` fixture that runs a test on both implementations."""

import pytest

# Three documents; "a" repeats in document 0, "b" and "c" occur in two documents each.
TOY = [["a", "b", "a"], ["b", "c"], ["c"]]

# A title field and a body field over the same two documents.
TWO_FIELDS = [[["a"], ["b"]], [["a", "c"], ["c", "c", "b"]]]

MODEL_CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]

# The properties every class inherits, and each class's own ones.
BASE_PROPERTIES = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"]
OWN_PROPERTIES = {
    "Base": [],
    "TFIDF": [],
    "BM25": ["k", "b"],
    "BM11": ["k"],
    "BM15": ["k"],
    "BM25L": ["k", "b", "delta"],
    "BM25Plus": ["k", "b", "delta"],
    "BM25T": ["k", "b", "eps", "max_iter", "optk_set"],
    "BM25F": ["k", "b", "w", "field_avgdl", "field_dl", "total_df", "field_freq"],
}


@pytest.fixture(params=["reference", "native"])
def impl(request):
    """The module under test: the plain-Python model, or the compiled extension."""
    if request.param == "native":
        import quorvex

        return quorvex
    import reference

    return reference


import os  # noqa: E402

from hypothesis import settings  # noqa: E402

# Generated cases run without a per-example deadline: a loaded CI machine must
# not turn a slow example into a failure. QUORVEX_HYPOTHESIS=thorough runs many
# more examples, for a search after a change to the native storage.
settings.register_profile("default", deadline=None, max_examples=100)
settings.register_profile("thorough", deadline=None, max_examples=2000)
settings.load_profile(os.environ.get("QUORVEX_HYPOTHESIS", "default"))
