#include "persist/index_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/huge_pages.h"
#include "persist/atomic_file.h"
#include "index/format.h"
#include "index/model_sections.h"

namespace quorvex::persist {

namespace {

namespace py = pybind11;

// A file's bytes in memory, aligned for every array of the format; a large
// file's in huge pages where the system grants them (core/huge_pages.h).
struct HeapBytes : index::FileBytes {
    explicit HeapBytes(std::uint64_t n) {
        if (n >= huge_table_bytes && n <= SIZE_MAX) {
            huge_ = huge_page_memory(static_cast<std::size_t>(n));
        }
        void *p = huge_ ? huge_.get()
                        : std::aligned_alloc(index::alignment,
                                             (n + index::alignment - 1) / index::alignment * index::alignment);
        if (p == nullptr && n > 0) {
            throw std::bad_alloc();
        }
        data = static_cast<const char *>(p);
        size = n;
    }
    ~HeapBytes() override {
        if (!huge_) {
            std::free(const_cast<char *>(data));
        }
    }
    char *writable() { return const_cast<char *>(data); }

private:
    std::shared_ptr<void> huge_;
};

// A read-only private mapping of a file. Replacing the file by rename (as
// every save does) leaves the mapped bytes as they were.
struct MappedBytes : index::FileBytes {
    MappedBytes(void *p, std::uint64_t n) {
        data = static_cast<const char *>(p);
        size = n;
    }
    ~MappedBytes() override {
        if (size > 0) {
            munmap(const_cast<char *>(data), size);
        }
    }
};

[[noreturn]] void raise_os_error(const std::string &filepath) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(filepath).ptr());
    throw py::error_already_set();
}

// An open file descriptor, closed on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Only a regular file is read: a directory raises IsADirectoryError, anything
// else (a FIFO, a device) OSError, before it is opened.
void check_regular(const std::string &filepath, const struct stat &info) {
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        raise_os_error(filepath);
    }
    if (!S_ISREG(info.st_mode)) {
        py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            EINVAL, "Not a regular file: an index file is read or mapped whole from a regular file",
            py::str(filepath));
        PyErr_SetObject(PyExc_OSError, error.ptr());
        throw py::error_already_set();
    }
}

std::shared_ptr<const index::FileBytes> file_bytes(const std::string &filepath, bool mmap) {
    // Opening a FIFO waits for a writer, and reading a device may never end,
    // both with the interpreter lock held: the path's status is checked
    // first, and the open does not block, so that a FIFO put in the file's
    // place meanwhile is refused by the second check rather than waited on.
    struct stat info;
    if (stat(filepath.c_str(), &info) != 0) {
        raise_os_error(filepath);
    }
    check_regular(filepath, info);
    Descriptor file{open(filepath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) {
        raise_os_error(filepath);
    }
    if (fstat(file.fd, &info) != 0) {
        raise_os_error(filepath);
    }
    check_regular(filepath, info);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (mmap && size > 0) {
        void *p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
        if (p == MAP_FAILED) {
            raise_os_error(filepath);
        }
        return std::make_shared<MappedBytes>(p, size);
    }
    auto bytes = std::make_shared<HeapBytes>(size);
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t got = read(file.fd, bytes->writable() + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            raise_os_error(filepath);
        }
        if (got == 0) {
            break;  // the file shrank meanwhile: what was read is checked as it is
        }
        done += static_cast<std::uint64_t>(got);
    }
    bytes->size = done;
    return bytes;
}

}  // namespace

// The bytes are gathered and written natively, the interpreter lock held from
// the first section gathered to the last byte written: the writer keeps
// pointers into the model's arrays, which a set_model or a property write of
// another thread would free or replace. A device or a FIFO, whose writes may
// wait for as long as their reader wishes, gets a copy that the save owns and
// writes through the interpreter's file, which lets other threads run.
void save_index(const Base &model, const std::string &filepath) {
    write_atomically(
        filepath,
        [&](int fd) {
            index::IndexWriter writer(model.name());
            index::add_model(model, writer);
            // Pieces are gathered into writes of about a megabyte: a system
            // call per column would cost more than the bytes.
            constexpr std::size_t stage_size = std::size_t{1} << 20;
            std::vector<char> stage;
            stage.reserve(stage_size);
            auto flush = [&] {
                write_all(fd, stage.data(), stage.size(), filepath);
                stage.clear();
            };
            writer.write([&](const void *data, std::size_t size) {
                if (size >= stage_size) {
                    flush();
                    write_all(fd, data, size, filepath);
                } else {
                    if (stage.size() + size > stage_size) {
                        flush();
                    }
                    const char *p = static_cast<const char *>(data);
                    stage.insert(stage.end(), p, p + size);
                }
            });
            flush();
        },
        [&](const py::object &file) { file.attr("write")(index_bytes(model)); });
}

void load_index(Base &fresh, const std::string &filepath, bool mmap, bool verify) {
    const index::IndexImage image(file_bytes(filepath, mmap), verify || !mmap);
    index::read_model(image, fresh);
}

void load_index(const std::string &filepath, bool mmap, bool verify,
                const std::function<Base &(const std::string &class_name)> &fresh_of_class) {
    const index::IndexImage image(file_bytes(filepath, mmap), verify || !mmap);
    index::read_model(image, fresh_of_class(image.class_name()));
}

py::bytes index_bytes(const Base &model) {
    index::IndexWriter writer(model.name());
    index::add_model(model, writer);
    // Written straight into the bytes object: a model's state can be large.
    const std::uint64_t size = writer.size();
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) {
        throw py::error_already_set();
    }
    py::bytes out = py::reinterpret_steal<py::bytes>(bytes);
    char *at = PyBytes_AS_STRING(bytes);
    std::uint64_t written = 0;
    writer.write([&](const void *data, std::size_t n) {
        if (n > size - written) {
            throw std::logic_error("index image larger than its computed size");
        }
        std::memcpy(at + written, data, n);
        written += n;
    });
    if (written != size) {
        throw std::logic_error("index image smaller than its computed size");
    }
    return out;
}

void load_index_bytes(Base &fresh, const py::bytes &state) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(state.ptr(), &data, &size) != 0) {
        throw py::error_already_set();
    }
    auto bytes = std::make_shared<HeapBytes>(static_cast<std::uint64_t>(size));
    std::memcpy(bytes->writable(), data, static_cast<std::size_t>(size));
    const index::IndexImage image(std::move(bytes), true);
    index::read_model(image, fresh);
}

}  // namespace quorvex::persist
