// The Python shape of every native table, in both directions: the one place
// where properties and model files turn members into Python values and back.
//
// Reading a member builds new Python objects (dicts keyed by the terms decoded
// from UTF-8, lists of floats). Writing goes through a plain "wire" value that
// pybind11 converts with the usual rules (any sequence but str/bytes for a list,
// a dict or dict subclass for a dict, str/bytes/bytearray for a term), then
// `install` interns the terms and builds the native table; installing cannot
// fail for a value that converted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/base.h"
#include "core/term_tables.h"

namespace quorvex::persist {

namespace py = pybind11;

// A dict[str, T] as converted from Python, before its terms are interned.
template <class T>
struct TermMap {
    std::vector<std::string> terms;
    std::vector<T> values;
};

// The wire value of each member type.
template <class Member>
struct Wire {
    using type = Member;  // numbers and vectors of numbers convert directly
};
template <>
struct Wire<TermValues> {
    using type = TermMap<double>;
};
template <>
struct Wire<WeightTable> {
    using type = TermMap<std::vector<double>>;
};
template <>
struct Wire<FreqTable> {
    using type = std::vector<TermMap<Count>>;
};
template <>
struct Wire<DocLengths> {
    using type = std::vector<Count>;
};
template <class Member>
struct Wire<std::vector<Member>> {
    using type = std::vector<typename Wire<Member>::type>;
};
template <class Member>
using wire_t = typename Wire<Member>::type;

// Python images.
template <class Member>
py::object to_python(const Vocabulary &, const Member &member) {
    return py::cast(member);
}
py::object to_python(const Vocabulary &vocab, const DocLengths &values);
py::object to_python(const Vocabulary &vocab, const TermValues &table);
py::object to_python(const Vocabulary &vocab, const WeightTable &table);
py::object to_python(const Vocabulary &vocab, const FreqTable &table);
py::object to_python(const Vocabulary &vocab, const std::vector<TermValues> &tables);
py::object to_python(const Vocabulary &vocab, const std::vector<FreqTable> &tables);

// Native tables from wire values: interns the terms and builds the table.
template <class Member>
struct Installer {
    static Member install(Vocabulary &, Member &&wire) { return std::move(wire); }
};
template <>
struct Installer<DocLengths> {
    static DocLengths install(Vocabulary &, std::vector<Count> &&wire) { return DocLengths(std::move(wire)); }
};
template <>
struct Installer<TermValues> {
    static TermValues install(Vocabulary &vocab, TermMap<double> &&wire);
};
template <>
struct Installer<WeightTable> {
    static WeightTable install(Vocabulary &vocab, TermMap<std::vector<double>> &&wire);
};
template <>
struct Installer<FreqTable> {
    static FreqTable install(Vocabulary &vocab, std::vector<TermMap<Count>> &&wire);
};
template <class Member>
struct Installer<std::vector<Member>> {
    static std::vector<Member> install(Vocabulary &vocab, std::vector<wire_t<Member>> &&wire) {
        if constexpr (std::is_same_v<Member, wire_t<Member>>) {
            return std::move(wire);
        } else {
            std::vector<Member> tables;
            tables.reserve(wire.size());
            for (auto &item : wire) {
                tables.push_back(Installer<Member>::install(vocab, std::move(item)));
            }
            return tables;
        }
    }
};

template <class Member>
Member install(Vocabulary &vocab, wire_t<Member> &&wire) {
    return Installer<Member>::install(vocab, std::move(wire));
}

template <class Member>
constexpr bool is_term_table = std::is_same_v<Member, TermValues> || std::is_same_v<Member, WeightTable> ||
                               std::is_same_v<Member, FreqTable> || std::is_same_v<Member, std::vector<TermValues>> ||
                               std::is_same_v<Member, std::vector<FreqTable>>;

// A property write: the new table is built aside (terms interned for it are
// forgotten again if that fails) and then moved in; a table it replaces may
// leave terms no table uses, which the vocabulary then drops when they are
// many.
template <class Member>
void replace_member(Base &model, Member &member, wire_t<Member> &&wire) {
    const std::size_t known = model.vocab.size();
    Member value;
    try {
        value = install<Member>(model.vocab, std::move(wire));
    } catch (...) {
        model.vocab.truncate(known);
        throw;
    }
    member = std::move(value);
    if constexpr (is_term_table<Member>) {
        forget_dead_terms(model);
    }
}

}  // namespace quorvex::persist

namespace pybind11::detail {

// dict[str, T]: a dict or an instance of a dict subclass, nothing else.
template <class T>
struct type_caster<quorvex::persist::TermMap<T>> {
    PYBIND11_TYPE_CASTER(quorvex::persist::TermMap<T>, const_name("dict[str, ") + make_caster<T>::name + const_name("]"));

    bool load(handle src, bool convert) {
        if (!isinstance<dict>(src)) {
            return false;
        }
        auto d = reinterpret_borrow<dict>(src);
        value.terms.clear();
        value.values.clear();
        value.terms.reserve(d.size());
        value.values.reserve(d.size());
        for (auto item : d) {
            make_caster<std::string> key;
            make_caster<T> val;
            if (!key.load(item.first, convert) || !val.load(item.second, convert)) {
                return false;
            }
            value.terms.push_back(cast_op<std::string &&>(std::move(key)));
            value.values.push_back(cast_op<T &&>(std::move(val)));
        }
        return true;
    }
};

}  // namespace pybind11::detail
