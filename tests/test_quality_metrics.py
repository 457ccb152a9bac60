"""The quality benchmark's measure plumbing (benchmarks/quality.py, `evaluate`).

Runs where pytrec_eval is installed (`make quality` installs it into .venv);
skipped otherwise.
"""

import math

import pytest

pytest.importorskip("pytrec_eval", reason="pytrec_eval is installed by the quality extra only")

from benchmarks.quality import evaluate  # noqa: E402

DOCS = ["a", "b", "c", "d"]


def test_the_systems_order_is_measured_not_trec_evals_tie_order():
    # evaluate() is given each system's order, not its scores: handed to
    # trec_eval with equal scores, "b" would come first (ties go by descending id).
    qrels = {"q": {"a": 1}}
    first = evaluate(qrels, ["q"], [[0, 1]], DOCS)
    second = evaluate(qrels, ["q"], [[1, 0]], DOCS)
    assert first == {"ndcg_cut_10": 1.0, "recall_100": 1.0}
    assert second["ndcg_cut_10"] == pytest.approx(1 / math.log2(3))
    assert second["recall_100"] == 1.0


def test_means_run_over_the_judged_queries_only():
    # q1 perfect; q2 judged, nothing retrieved; q3 judged, not in the run at all
    # (pytrec_eval reports nothing for it); q4 and q5 retrieved but unjudged.
    qrels = {"q1": {"a": 2, "c": 1}, "q2": {"b": 1}, "q3": {"d": 1}}
    result = evaluate(qrels, ["q1", "q2", "q4", "q5"], [[0, 2, 3], [], [1], [3]], DOCS)
    assert result == pytest.approx({"ndcg_cut_10": 1 / 3, "recall_100": 1 / 3})
