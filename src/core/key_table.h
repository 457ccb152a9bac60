// A model declared as data: its parameters and its model file's key table.
//
// A parameter is one row of data: its name (the Python property, the
// set_model argument and the file key), the member that holds it and its
// default in set_model. The binding layer derives the properties, set_tf's
// argument names and set_model's defaults from it; a model's key table starts
// with the same rows. A key table names each key of the model file and the
// member it holds, in write order; the kind of each value follows from the
// member's type. The persistence layer writes and reads every model file from
// the table alone.
#pragma once

#include <cstdint>
#include <tuple>
#include <variant>
#include <vector>

#include "core/doc_lengths.h"
#include "core/freq_table.h"
#include "core/term_table.h"
#include "core/weight_table.h"

namespace quorvex {

using TermValues = TermTable<double>;

using Field = std::variant<double *,                           // float
                           Count *,                            // int
                           std::uint32_t *,                    // int, 32-bit
                           DocLengths *,                       // list[int]
                           std::vector<double> *,              // list[float]
                           TermValues *,                       // dict[str, float]
                           WeightTable *,                      // dict[str, list[float]]
                           FreqTable *,                        // list[dict[str, int]]
                           std::vector<TermValues> *,          // list[dict[str, float]]
                           std::vector<std::vector<Count>> *,  // list[list[int]]
                           std::vector<FreqTable> *>;          // list[list[dict[str, int]]]

struct KeyRow {
    const char *key;
    Field field;
    int read_position = -1;  // -1: read in write order
};

using KeyTable = std::vector<KeyRow>;

template <class Model, class T>
struct Parameter {
    const char *name;
    T Model::*member;
    T default_value;
};

template <class Model, class T>
Parameter<Model, T> parameter(const char *name, T Model::*member, T default_value) {
    return {name, member, default_value};
}

// A member that is no parameter: its name (the property's, the file key's)
// and the member.
template <class Model, class T>
struct MemberRow {
    const char *name;
    T Model::*member;
};

template <class Model, class T>
MemberRow<Model, T> member(const char *name, T Model::*member) {
    return {name, member};
}

// The key rows of a model's parameters, in declaration order.
template <class Model, class Parameters>
KeyTable parameter_rows(Model &model, const Parameters &parameters) {
    KeyTable rows;
    std::apply([&](const auto &...p) { (rows.push_back({p.name, &(model.*p.member)}), ...); }, parameters);
    return rows;
}

// Stores the arguments of set_model in the parameters' members.
template <class Model, class Parameters, class... Args>
void store_parameters(Model &model, const Parameters &parameters, const Args &...args) {
    static_assert(std::tuple_size_v<Parameters> == sizeof...(Args));
    std::apply([&](const auto &...p) { ((model.*p.member = args), ...); }, parameters);
}

}  // namespace quorvex
