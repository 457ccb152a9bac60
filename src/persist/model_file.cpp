#include "persist/model_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <type_traits>

#include "core/term_tables.h"
#include "persist/pickle_io.h"
#include "persist/tables.h"

namespace quorvex::persist {

namespace {

void write_model_file(const std::string &filepath, const KeyTable &table, const Vocabulary &vocab) {
    py::dict image;
    for (const KeyRow &row : table) {
        image[py::str(row.key)] = std::visit([&](auto *member) { return to_python(vocab, *member); }, row.field);
    }
    dump_file(filepath, image);
}

void read_model_file(const std::string &filepath, const KeyTable &table, Base &model) {
    py::dict image = load_dict_file(filepath);

    std::vector<const KeyRow *> read_order;
    for (const KeyRow &row : table) {
        read_order.push_back(&row);
    }
    auto position = [&](const KeyRow *row) {
        return row->read_position >= 0 ? row->read_position : static_cast<int>(row - table.data());
    };
    std::stable_sort(read_order.begin(), read_order.end(),
                     [&](const KeyRow *a, const KeyRow *b) { return position(a) < position(b); });

    // Convert every value, then build every new table aside, against a new
    // vocabulary holding just their terms; only then move them in, which
    // cannot fail. A missing key, a value of the wrong kind or memory running
    // out leaves the model exactly as it was, and the terms of the tables the
    // file replaces are forgotten.
    std::vector<std::function<void(Vocabulary &)>> builds;
    std::vector<std::function<void()>> installs;
    for (const KeyRow *row : read_order) {
        py::object value = image[py::str(row->key)];
        std::visit(
            [&](auto *member) {
                using Member = std::remove_pointer_t<decltype(member)>;
                auto converted = std::make_shared<wire_t<Member>>(value.cast<wire_t<Member>>());
                builds.emplace_back([member, converted, &installs](Vocabulary &vocab) {
                    auto built = std::make_shared<Member>(install<Member>(vocab, std::move(*converted)));
                    installs.emplace_back([member, built]() noexcept { *member = std::move(*built); });
                });
            },
            row->field);
    }
    Vocabulary fresh;
    for (auto &build : builds) {
        build(fresh);
    }
    // Term tables of the object that the file does not hold keep their terms.
    std::vector<TermTableRef> kept;
    const std::vector<TermTableRef> replaced = key_table_terms(table);
    for (const TermTableRef &ref : term_tables(model)) {
        if (std::find(replaced.begin(), replaced.end(), ref) == replaced.end()) {
            kept.push_back(ref);
        }
    }
    TermMove keep(model.vocab, fresh, kept);
    keep.commit();
    for (auto &install_member : installs) {
        install_member();
    }
    model.vocab = std::move(fresh);
}


// A model file holds every weight as a float in a list: the image built
// before writing needs a pointer per weight at the least. When that cannot fit
// in this machine's memory, say so, rather than allocate until the kernel
// ends the process.
void check_image_fits(const Base &model) {
    std::uint64_t weights = 0;
    model.tf.for_each([&](TermId, const Column &column) { weights += column.size(); });
    const double needed = 8.0 * static_cast<double>(weights);
    const double physical = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    if (physical > 0 && needed > physical) {
        char message[512];
        std::snprintf(message, sizeof message,
                      "Writing this model file needs at least %.1f GB of memory (%zu weight vectors, %.0f values "
                      "each on average), more than this machine's %.1f GB; save_index writes the whole model as a "
                      "compact index file instead",
                      needed / 1e9, model.tf.size(), static_cast<double>(weights) / static_cast<double>(model.tf.size()),
                      physical / 1e9);
        PyErr_SetString(PyExc_MemoryError, message);
        throw py::error_already_set();
    }
}

}  // namespace

void save_model(Base &model, const std::string &filepath) {
    const KeyTable table = model.key_table();
    if (!table.empty()) {
        check_image_fits(model);
        write_model_file(filepath, table, model.vocab);
    }
}

void load_model(Base &model, const std::string &filepath) {
    const KeyTable table = model.key_table();
    if (!table.empty()) {
        read_model_file(filepath, table, model);
        // A model file keeps no analyzer: the loaded tables were not made by
        // the one the object had.
        model.analyzer.reset();
    }
}

}  // namespace quorvex::persist
