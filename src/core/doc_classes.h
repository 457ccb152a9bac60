// Each document's length class, in the narrowest of 8, 16 or 32 bits that
// holds the largest class.
//
// Ranking reads a document's class for every posting it weighs, in the
// documents' order within a list but scattered over the collection: the
// classes of a few hundred thousand documents in 16 bits stay in a core's
// cache where 32 bits would not. Collections have few distinct lengths, so a
// class mostly fits 16 bits, often 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/narrow_array.h"

namespace quorvex {

class DocClasses : public NarrowArray<std::uint8_t, std::uint16_t, std::uint32_t> {
public:
    using NarrowArray::NarrowArray;
    DocClasses() = default;
    // The classes of `of_doc`, each below `classes`, in the narrowest width
    // that holds every class (used or not).
    DocClasses(const std::vector<std::uint32_t> &of_doc, std::size_t classes)
        : NarrowArray(of_doc, classes == 0 ? 0 : static_cast<std::uint32_t>(classes - 1)) {}
};

}  // namespace quorvex
