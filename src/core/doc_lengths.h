// Each document's length in tokens, in the narrowest of 16, 32 or 64 bits
// that holds the longest, or given by length class.
//
// A model keeps one length per document; at millions of documents, eight
// bytes each weigh as much as a good part of the postings, while documents
// of more than 65,535 tokens are rare and of more than 2^32 unheard of. The
// values are whole counts whatever the width: narrowing never changes one.
//
// A fit gives every document a length class, one per distinct length
// (core/doc_classes.h), which ranking reads for every posting. The fitted
// lengths are then those classes and each class's length: held that way,
// they share the classes' array instead of repeating it. The values, and a
// writer's bytes, are the same either way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/doc_classes.h"
#include "core/freq_table.h"
#include "core/narrow_array.h"

namespace quorvex {

class DocLengths {
public:
    // The plain form: one length per document.
    using Plain = NarrowArray<std::uint16_t, std::uint32_t, Count>;

    DocLengths() = default;
    explicit DocLengths(std::vector<Count> &&lengths) : plain_(std::move(lengths)) {}
    explicit DocLengths(const std::vector<Count> &lengths) : plain_(lengths) {}
    explicit DocLengths(Array<std::uint16_t> a) : plain_(std::move(a)) {}
    explicit DocLengths(Array<std::uint32_t> a) : plain_(std::move(a)) {}
    explicit DocLengths(Array<Count> a) : plain_(std::move(a)) {}
    explicit DocLengths(Plain plain) : plain_(std::move(plain)) {}
    // Document d's length is class_lengths[classes[d]]; every class must
    // have its length.
    DocLengths(DocClasses classes, std::vector<Count> class_lengths)
        : classes_(std::move(classes)), class_lengths_(std::move(class_lengths)), by_class_(true) {
        const Count longest =
            class_lengths_.empty() ? 0 : *std::max_element(class_lengths_.begin(), class_lengths_.end());
        width_ = longest <= UINT16_MAX ? 2 : longest <= UINT32_MAX ? 4 : 8;
        if (!classes_.empty() && classes_.visit([&](const auto *of) {
                return *std::max_element(of, of + classes_.size()) >= class_lengths_.size();
            })) {
            throw std::logic_error("A document of no length class");
        }
    }

    // Held by classes that a change made and knows sound: nothing checked,
    // nothing allocated.
    static DocLengths of_classes(DocClasses classes, std::vector<Count> &&class_lengths) noexcept {
        DocLengths lengths;
        lengths.classes_ = std::move(classes);
        lengths.class_lengths_ = std::move(class_lengths);
        lengths.by_class_ = true;
        Count longest = 0;
        for (Count length : lengths.class_lengths_) {
            longest = std::max(longest, length);
        }
        lengths.width_ = longest <= UINT16_MAX ? 2 : longest <= UINT32_MAX ? 4 : 8;
        return lengths;
    }

    // Swaps the classes for `other` (held by class): a change that must hold
    // them alone for a moment takes them out and puts them back.
    void swap_classes(DocClasses &other) noexcept { std::swap(classes_, other); }

    bool by_class() const { return by_class_; }
    // Held by class: the classes, and each class's length.
    const DocClasses &classes() const { return classes_; }
    const std::vector<Count> &class_lengths() const { return class_lengths_; }
    // Bytes per length in the plain form: 2, 4 or 8.
    unsigned width() const { return by_class_ ? width_ : plain_.width(); }
    std::size_t size() const { return by_class_ ? classes_.size() : plain_.size(); }
    bool empty() const { return size() == 0; }
    Count operator[](std::size_t d) const { return by_class_ ? class_lengths_[classes_[d]] : plain_[d]; }

    // The plain form (made from the classes when held by class).
    Plain plain() const {
        if (!by_class_) {
            return plain_;
        }
        std::vector<Count> lengths = to_vector();
        return Plain(lengths, width_ == 2 ? UINT16_MAX : width_ == 4 ? UINT32_MAX : UINT64_MAX);
    }
    // Calls f with the lengths as a pointer of their own width (every byte
    // checked first when they view a file), and returns what it returns.
    template <class F>
    decltype(auto) visit(F &&f) const {
        if (!by_class_) {
            return plain_.visit(f);
        }
        const Plain lengths = plain();
        return lengths.visit(f);
    }
    std::vector<Count> to_vector() const {
        if (!by_class_) {
            return plain_.to_vector();
        }
        std::vector<Count> out(classes_.size());
        classes_.visit([&](const auto *of) {
            for (std::size_t d = 0; d < out.size(); ++d) {
                out[d] = class_lengths_[of[d]];
            }
        });
        return out;
    }
    void clear() { *this = DocLengths(); }

private:
    Plain plain_;
    DocClasses classes_;
    std::vector<Count> class_lengths_;
    unsigned width_ = 8;
    bool by_class_ = false;
};

}  // namespace quorvex
