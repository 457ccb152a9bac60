// The derived weights of a fit (core/derived_weights.h) after documents are
// removed from its collection, made from the weights before and the change:
// the tables a fit of the remaining collection makes (classes numbered by
// first occurrence among the documents that stay, weights by class and
// count, weights of absence, position indexes), but for the bounds, which
// are kept and scaled as models/derived_append.h explains: a block cut anew
// takes the largest bound of the blocks its postings come from
// (core/postings_remove.h), and a term keeps its bound, which still covers
// the postings it keeps.
//
// Nothing here changes the weights before until commit(), which moves their
// bounds into the new table, in the new order of the terms, and cannot
// fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/derived_weights.h"
#include "core/postings_remove.h"

namespace quorvex {

class DerivedRemove {
public:
    using Weight = std::function<double(double, double)>;

    // `weights`: the fit's table before, `class_lengths` each of its classes'
    // length; `plan` the change of its postings, `removed` the documents it
    // removes (ascending).
    DerivedRemove(const DerivedWeights &weights, const std::vector<Count> &class_lengths, const PostingsRemove &plan,
                  const std::vector<DocId> &removed);

    // Weighs under the formula w(c, d) of the fit with the statistics of the
    // remaining collection; false when the bounds cannot be scaled. Throws
    // std::bad_alloc.
    bool weigh(const Weight &w);

    // Whether the class array keeps its width (a fit of fewer classes may
    // make it narrower, which no change in place can).
    bool classes_keep_width() const;
    // The classes of the documents that stay, renumbered, in place in the
    // array (the only holder of its memory). Cannot fail.
    void apply_classes(DocClasses &classes) const noexcept;
    // Moves the term bounds of the weights before (the only holder of their
    // memory) into the result, in the terms' new order, and the block
    // bounds, which the postings' change has rewritten. Cannot fail.
    void commit(DerivedWeights &before) noexcept;

    // The table after the change, but for its postings and classes.
    std::shared_ptr<DerivedWeights> result;
    // Each class's length after the change.
    std::vector<Count> class_lengths;

private:
    const DerivedWeights &before_;
    const PostingsRemove &plan_;
    const std::vector<DocId> &removed_;
    std::vector<std::uint32_t> new_class_;  // per class before: its number after, or none
    std::vector<float> moved_bounds_;       // the moved terms' bounds, kept aside at commit
};

}  // namespace quorvex
