// The one step of every score: score + idf × weight.
//
// A document's score is the sum over the query's tokens, in query order, of
// idf[t] × tf[t][doc], starting from +0.0. Every place that adds a contribution
// goes through accumulate(), so that each addition is evaluated the same way
// bit for bit: the product is rounded to a double first (the build forbids
// fused multiply-add), then added as `product + score`. The operand order
// matters only for NaN payloads, which the tf property shows.
#pragma once

namespace quorvex {

inline double accumulate(double score, double idf, double weight) { return idf * weight + score; }

// The same step with the product taken beforehand: `contribution` is the
// rounded idf × weight (core/query/cursor.h), so this is accumulate() bit for
// bit.
inline double add_contribution(double score, double contribution) { return contribution + score; }

}  // namespace quorvex
