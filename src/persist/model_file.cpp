#include "persist/model_file.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <type_traits>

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

void read_model_file(const std::string &filepath, const KeyTable &table, Vocabulary &vocab) {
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

    // Convert every value before installing any: a missing key or a value of the
    // wrong kind then leaves the model exactly as it was, never half replaced.
    std::vector<std::function<void()>> installs;
    for (const KeyRow *row : read_order) {
        py::object value = image[py::str(row->key)];
        std::visit(
            [&](auto *member) {
                using Member = std::remove_pointer_t<decltype(member)>;
                auto converted = std::make_shared<wire_t<Member>>(value.cast<wire_t<Member>>());
                installs.emplace_back([member, converted, &vocab] { *member = install<Member>(vocab, std::move(*converted)); });
            },
            row->field);
    }
    for (auto &install_member : installs) {
        install_member();
    }
}

}  // namespace

void save_model(Base &model, const std::string &filepath) {
    const KeyTable table = model.key_table();
    if (!table.empty()) {
        write_model_file(filepath, table, model.vocab);
    }
}

void load_model(Base &model, const std::string &filepath) {
    const KeyTable table = model.key_table();
    if (!table.empty()) {
        read_model_file(filepath, table, model.vocab);
    }
}

}  // namespace quorvex::persist
