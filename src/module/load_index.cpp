// quorvex.load_index: an index file loaded as a new object of the class it
// holds, for a reader that does not know which model wrote it (a service, the
// command line). The file is read once: its checked header names the class,
// an object of that class is made fresh, and the file fills it through the
// same reader as the classes' own load_index.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "models/bm11.h"
#include "models/bm15.h"
#include "models/bm25.h"
#include "models/bm25f.h"
#include "models/bm25l.h"
#include "models/bm25plus.h"
#include "models/bm25t.h"
#include "models/tfidf.h"
#include "module/register.h"

namespace quorvex::module {

namespace {

bool is_model(PyObject *object) { return py::isinstance<Base>(object); }

// What load_index returns: an object of any of the classes, which its
// signature names by their common base.
class AnyModel : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(AnyModel, py::object, is_model)
};

}  // namespace

}  // namespace quorvex::module

namespace pybind11::detail {
template <>
struct handle_type_name<quorvex::module::AnyModel> {
    static constexpr auto name = const_name("quorvex.Base");
};
}  // namespace pybind11::detail

namespace quorvex::module {

namespace {

// The header's class name for a message: bytes of the file, which need not
// be text.
std::string printable(const std::string &name) {
    std::string out;
    for (const unsigned char c : name) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

// A fresh object (made by calling the class) of the one class named `name`.
template <class... Classes>
AnyModel fresh_object(const std::string &name) {
    py::object made;
    auto make_if_named = [&](const py::type &type) {
        if (!made && std::string(py::str(type.attr("__name__"))) == name) {
            made = type();
        }
    };
    (make_if_named(py::type::of<Classes>()), ...);
    if (!made) {
        throw std::invalid_argument("The index file holds a model of class '" + printable(name) +
                                    "', which is none of this module's classes");
    }
    return py::reinterpret_steal<AnyModel>(made.release());
}

}  // namespace

void register_load_index(py::module_ &m) {
    m.def(
        "load_index",
        [](const std::string &path, bool mmap, bool verify) {
            AnyModel loaded;
            persist::load_index(path, mmap, verify, [&](const std::string &name) -> Base & {
                loaded = fresh_object<Base, TFIDF, BM25, BM11, BM15, BM25L, BM25Plus, BM25T, BM25F>(name);
                return loaded.cast<Base &>();
            });
            return loaded;
        },
        py::arg("path"), py::arg("mmap") = false, py::kw_only(), py::arg("verify") = false,
        "Load an index file written by save_index as a new object of the class it holds");
}

}  // namespace quorvex::module
