// Corpus statistics as plain Python data, for summing over shards:
// {"documents": int, "fields": [{"length": int, "df": {term: int}}, ...]}.
#pragma once

#include <pybind11/pybind11.h>

#include "core/base.h"

namespace quorvex::module {

pybind11::dict statistics_to_python(const CorpusStatistics &statistics);
// Refuses, with TypeError or ValueError, anything but that shape.
CorpusStatistics statistics_from_python(const pybind11::handle &statistics);

}  // namespace quorvex::module
