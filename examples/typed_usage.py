"""A small program that type-checks under `mypy --strict` against quorvex's
stubs: fit, rank, save and load, with the types the stubs give."""

import quorvex

corpus: list[list[str]] = [["a", "b", "a"], ["b", "c"], ["c"]]


def best_documents(model: quorvex.Base, query: list[str], n: int) -> list[int]:
    scores, indices = model.get_topk([query], n)
    return indices[0]


def main() -> None:
    model = quorvex.BM25(counts=True)
    model.set_model(corpus, k=1.2, b=0.75)
    weights: dict[str, list[float]] = model.tf
    print(quorvex.__version__, len(weights), best_documents(model, ["a", "c"], 2))
    model.save_index("typed_usage.idx")
    loaded = quorvex.BM25()
    loaded.load_index("typed_usage.idx", mmap=True)
    any_class: quorvex.Base = quorvex.load_index("typed_usage.idx", mmap=True, verify=True)
    assert isinstance(any_class, quorvex.BM25)
    fields = quorvex.BM25F()
    fields.set_model([[["title"]], [["body", "text"]]], w=[2.0, 1.0])
    docs: list[list[dict[str, str]]] = fields.get_topk_docs([["body"]], [{"id": "0"}], n=1)
    print(loaded.get_scores([["a"]]), docs)
    scores, indices = model.search([["a", "c"]], k=2, filter=[0, 2], weights=[[1.0, 0.5]], threads=2)
    best: int = int(indices[0, 0])
    print(best, float(scores[0, 0]), model.scores([["a"]]).shape)


if __name__ == "__main__":
    main()
