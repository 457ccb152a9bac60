"""Speed and memory benchmark of quorvex against rank_bm25 and bm25s (`make bench`)."""
