// Every tuning number of the query path, with the reason for its value. None
// of them changes a result: each only picks between exact ways of computing
// the same answer. They were set by measuring `make bench` on two cores.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::tuning {

// --- Per-term ranking data (term_bounds) ---------------------------------

// A list gets a constant-time position index when it holds at least this many
// documents and at least 1/index_min_share of the collection: the index costs
// 3/16 byte per document of the collection, less than 12 bytes per listed
// document at that share, and shorter lists are probed faster by galloping.
constexpr std::size_t index_min_postings = 128;
constexpr std::uint64_t index_min_share = 16;

// Places of a list's highest weights kept to seed the threshold: enough for
// the seed of a top-32 query (seed_per_result x n; a larger seed, before a
// long list, comes from its blocks of highest bounds); lists of fewer than
// 2 x heaviest_kept documents are cheaper to select from directly.
constexpr std::size_t heaviest_kept = 64;
constexpr std::size_t heaviest_min_postings = 2 * heaviest_kept;

// A derived list of at most this many blocks is decoded whole for a
// MaxScore query: its exact scores and probes then search an array, where a
// decoded block per look-up would cost more than the whole list.
constexpr std::uint64_t decode_whole_blocks = 64;

// A fit given several threads computes the bounds in ranges of terms of at
// least this many blocks each: a smaller range is not worth a thread.
constexpr std::uint64_t blocks_per_worker = 4096;

// --- Choosing a strategy (rank) ------------------------------------------

// MaxScore pays while n is small beside the collection. Up to pruning_small_n
// results it needs pruning_docs_small documents per result; beyond that the
// bookkeeping of many candidates costs more than summing everything, except on
// large collections (pruning_docs_large documents per result).
constexpr std::uint64_t pruning_small_n = 256;
constexpr std::uint64_t pruning_docs_small = 64;
constexpr std::uint64_t pruning_docs_large = 1024;
// Nor, without a filter, while the query's lists hold few postings, whatever
// the collection: summing them is then cheaper than MaxScore's setting up,
// and a query that names fewer than n documents would be summed after
// MaxScore anyway. (Under a filter, MaxScore takes only the allowed
// documents as candidates, where a sum adds every posting.)
constexpr std::uint64_t pruning_min_postings = 1024;

// A filtered query ranks the filter's documents one by one, each term's
// contribution looked up, when the filter's documents times the query's
// terms, times direct_lookup_cost, come to no more than the postings its
// lists hold: a look-up (a skip to a block, a search in it) costs about as
// much as summing that many postings.
constexpr std::uint64_t direct_lookup_cost = 16;

// An exhaustive query whose lists reach 1/wide_share of the documents or more
// sums into the whole score table and ranks every document: tracking which
// documents were reached would cost more than the reads it saves.
constexpr std::uint64_t wide_share = 4;

// Scoring every document (get_scores, scores) takes a query's postings a
// tile of this many documents at a time: the tile's scores (128 KiB) and
// length classes (64 KiB) then stay in a core's cache from one term to the
// next, where whole rows of a large collection would not.
constexpr std::uint64_t score_tile_docs = 16384;

// --- MaxScore -------------------------------------------------------------

// Documents scored exactly to seed the threshold: seed_per_result per result,
// at most seed_max (a seed is a few random reads per document and list).
constexpr std::size_t seed_per_result = 2;
constexpr std::size_t seed_max = 4096;
// Before a list of seed_long_postings or more, seed_per_result_long per
// result: a threshold from the best n of more documents cuts more of a long
// list's candidates than the extra exact scores cost. (Top-10 instructions on
// 100,000 documents: 19 % fewer in presence mode, 12 % fewer in count mode;
// q/s on 2,000,000 documents 30 % and 19 % more. On 5,000 documents no list
// is that long, and larger seeds cost more than they save there.)
constexpr std::uint64_t seed_long_postings = 8192;
constexpr std::size_t seed_per_result_long = 8;
// No seed while the list at hand holds fewer postings than this (but when
// MaxScore is asked for by name): merging a short list whole costs less than
// choosing and scoring the seed.
constexpr std::uint64_t seed_min_postings = 512;

// The threshold is raised from the candidates' partial sums only while they
// number more than raise_min_per_result per result: below that a selection
// costs more than the candidates it could drop.
constexpr std::size_t raise_min_per_result = 4;

// A non-essential list adds to the candidates by its position index when it is
// more than probe_index_ratio times longer than the candidate list, by walking
// beside the candidates when it is at most probe_walk_ratio times longer, and
// by galloping otherwise. (A ratio of 1 against 2, top-10 q/s on one core:
// 100,000 documents 4-11 % more, 2,000,000 documents 9-17 %, 5,000 documents
// 2-7 %; the real collection's queries take no such probes.)
constexpr std::size_t probe_index_ratio = 1;
constexpr std::size_t probe_walk_ratio = 8;

// --- Selection (topk) -----------------------------------------------------

// A selection of k gathers entries above its running threshold into a buffer
// of buffer_per_result x k entries (at least buffer_min) before cutting it
// back to k: a larger buffer cuts less often, a smaller one raises the
// threshold sooner.
constexpr std::size_t buffer_per_result = 4;
constexpr std::size_t buffer_min = 32;

// An exhaustive ranking over many documents first reads every
// sample_stride-th score to find a cut that about sample_keep_per_result x n
// documents reach, so that the selection starts with a high threshold. Only
// when the stride is at least sample_min_stride is the sample worth taking.
constexpr std::size_t sample_docs_per_result = 16;
constexpr std::size_t sample_keep_per_result = 4;
constexpr std::size_t sample_min_stride = 4;

}  // namespace quorvex::tuning
