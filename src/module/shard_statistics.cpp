/*
 * Copies corpus statistics into nested Python dicts and lists, and rebuilds them from that form. A
 * field is written without a name, so only its place in the list identifies it, and both
 * directions keep the order.
 */
#include "module/shard_statistics.h"

#include <pybind11/stl.h>

namespace quorvex::module {

namespace py = pybind11;

py::dict statistics_to_python(const CorpusStatistics &statistics) {
    py::list fields;
    for (const FieldStatistics &field : statistics.fields) {
        py::dict df;
        for (const auto &[term, count] : field.df) {
            // The term must be valid UTF-8 to become a str key; a term listed twice would keep its
            // last count.
            df[py::str(term)] = py::int_(count);
        }
        py::dict entry;
        entry["length"] = py::int_(field.length);
        entry["df"] = std::move(df);
        fields.append(std::move(entry));
    }
    py::dict result;
    result["documents"] = py::int_(statistics.documents);
    result["fields"] = std::move(fields);
    return result;
}

CorpusStatistics statistics_from_python(const py::handle &statistics) {
    if (!py::isinstance<py::dict>(statistics)) {
        throw py::type_error("statistics must be a dict as corpus_statistics() returns");
    }
    const py::dict dict = py::reinterpret_borrow<py::dict>(statistics);
    // Checked before the lookups below, which would raise KeyError for a missing key instead of
    // ValueError.
    if (!dict.contains("documents") || !dict.contains("fields")) {
        throw py::value_error("statistics need the keys 'documents' and 'fields'");
    }
    CorpusStatistics result;
    result.documents = dict["documents"].cast<Count>();
    for (const py::handle field : dict["fields"].cast<py::list>()) {
        const py::dict entry = py::reinterpret_borrow<py::dict>(field);
        FieldStatistics parsed;
        parsed.length = entry["length"].cast<Count>();
        for (const auto item : entry["df"].cast<py::dict>()) {
            // Pairs follow the dict's own order, unsorted: {"b": 2, "a": 1} gives ("b", 2), ("a",
            // 1).
            parsed.df.emplace_back(item.first.cast<std::string>(), item.second.cast<Count>());
        }
        result.fields.push_back(std::move(parsed));
    }
    return result;
}

}  // namespace quorvex::module
