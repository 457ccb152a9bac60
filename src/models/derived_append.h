// The derived weights of a fit (core/derived_weights.h) after documents are
// appended to its collection, made from the weights before and the change,
// not from the whole collection again: exactly the tables a fit of the
// longer collection makes (classes, weights by class and count, weights of
// absence, position indexes), but for the bounds.
//
// The mean length moves with every document added, and with it every
// weight: bounds computed again would mean weighing every posting. Instead
// the bounds kept are scaled: each weight in the table grows by at most some
// factor r (the largest ratio of a weight after to the same weight before,
// over every class and count the postings can hold), so every bound times r
// still bounds its weights; bound_scale takes that factor, and only the
// blocks that change are weighed. Where no factor serves (a weight grown from
// 0, or one that is not a finite number at least 0, which no bound covers),
// weigh() says so and the fit's own pass is needed.
//
// Nothing here changes the weights before: the result is a new table, whose
// postings and classes the caller moves in (after PostingsAppend::apply()
// and apply_classes(), which change those in place).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/derived_weights.h"
#include "core/postings_append.h"

namespace quorvex {

class DerivedAppend {
public:
    using Weight = std::function<double(double, double)>;

    // `weights`: the fit's table before, `class_lengths` each of its classes'
    // length; `append` the change of its postings, `lengths` the lengths of
    // the appended documents.
    DerivedAppend(const DerivedWeights &weights, const std::vector<Count> &class_lengths,
                  const PostingsAppend &append, const std::vector<Count> &lengths);

    // Weighs under the formula w(c, d) of the fit, with the statistics of
    // the longer collection (the caller's w knows them); false when the
    // bounds cannot be scaled. Throws std::bad_alloc.
    bool weigh(const Weight &w);

    // The table after the change, but for its postings and classes.
    std::shared_ptr<DerivedWeights> result;
    // Each class's length after the change, and the classes of the appended
    // documents (new lengths get new classes, in order of first occurrence).
    std::vector<Count> class_lengths;
    std::vector<std::uint32_t> added_classes;

    // Room for the appended documents' classes in the array's own memory
    // (which the caller has made sure of), and for the bounds of `before`
    // in theirs: false when the classes do not fit the array's width, or
    // the bounds' memory is not theirs alone. Throws std::bad_alloc.
    bool reserve(DocClasses &classes, DerivedWeights &before) const;
    // Appends the classes, in place, after reserve(). Cannot fail.
    void apply_classes(DocClasses &classes) const noexcept;
    // Moves the bounds of `before` into the result, changed in place for
    // the new blocks and terms. Cannot fail.
    void commit(DerivedWeights &before) noexcept;

private:
    std::uint32_t class_of(DocId d) const {
        return d < documents_before_ ? static_cast<std::uint32_t>(before_.class_of_doc[d])
                                     : added_classes[d - documents_before_];
    }

    const DerivedWeights &before_;
    const PostingsAppend &append_;
    std::uint64_t documents_before_ = 0;
    // The stored bounds of the new blocks (tail after tail), and of each
    // tail's postings.
    std::vector<std::uint16_t> block_bounds_;
    std::vector<float> term_bounds_;
};

}  // namespace quorvex
