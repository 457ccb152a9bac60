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

// a × b and a + b, with the NaN of a where a is one. Of two NaNs, IEEE leaves
// which one a sum or product gives to the machine, and a compiler may put
// either operand first (in a loop it vectorises, say): taking a's makes the
// payload (the sign of a NaN from a query weight next to one a formula made,
// say) the one `a op b` gives on x86 and in the Python expressions that
// define the scores, whatever the compiler chose.
inline double nan_first_mul(double a, double b) { return a != a ? a : a * b; }
inline double nan_first_add(double a, double b) { return a != a ? a : a + b; }

inline double accumulate(double score, double idf, double weight) {
    return nan_first_add(nan_first_mul(idf, weight), score);
}

// The same step with the product taken beforehand: `contribution` is the
// rounded idf × weight (core/query/cursor.h), so this is accumulate() bit for
// bit.
inline double add_contribution(double score, double contribution) { return nan_first_add(contribution, score); }

}  // namespace quorvex
