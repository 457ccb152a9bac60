// Model files: one pickled dictionary per file, written and read through the
// interpreter's own `builtins.open` and `pickle`.
//
// A model describes its file by a key table: rows naming a key and the member
// that it holds. The kind of each value follows from the member's type. The
// table is given in write order; a row may carry its own read position when a
// model reads its keys in another order than it writes them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/base.h"

namespace quorvex::persist {

using Field = std::variant<double *,                           // float
                           Count *,                            // int
                           std::uint32_t *,                    // int, 32-bit
                           std::vector<Count> *,               // list[int]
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

// A model's parameter rows followed by the corpus rows that every model of the
// BM25 family shares: dl, avgdl, doc_n, freq, df, tf, idf.
KeyTable with_corpus_rows(KeyTable parameters, Base &model);

// Builds the whole dictionary first and opens the file only then, so a failing
// conversion leaves a file already at that path untouched.
void write_model_file(const std::string &filepath, const KeyTable &table, const Vocabulary &vocab);

// Reads the dictionary, converts the value of every key of the table, and only
// when all of them converted replaces the members: a failed load changes nothing.
void read_model_file(const std::string &filepath, const KeyTable &table, Vocabulary &vocab);

}  // namespace quorvex::persist
