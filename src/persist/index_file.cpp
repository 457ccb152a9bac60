#include "persist/index_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "persist/atomic_file.h"
#include "persist/index_format.h"
#include "persist/index_model.h"

namespace quorvex::persist {

namespace {

namespace py = pybind11;

// A file's bytes in memory, aligned for every array of the format.
struct HeapBytes : index::FileBytes {
    explicit HeapBytes(std::uint64_t n) {
        void *p = std::aligned_alloc(index::alignment, (n + index::alignment - 1) / index::alignment * index::alignment);
        if (p == nullptr && n > 0) {
            throw std::bad_alloc();
        }
        data = static_cast<const char *>(p);
        size = n;
    }
    ~HeapBytes() override { std::free(const_cast<char *>(data)); }
    char *writable() { return const_cast<char *>(data); }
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

std::shared_ptr<const index::FileBytes> file_bytes(const std::string &filepath, bool mmap) {
    Descriptor file{open(filepath.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        raise_os_error(filepath);
    }
    struct stat info;
    if (fstat(file.fd, &info) != 0) {
        raise_os_error(filepath);
    }
    if (!S_ISREG(info.st_mode)) {
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        raise_os_error(filepath);
    }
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

void save_index(const Base &model, const std::string &filepath) {
    index::IndexWriter writer(model.name());
    index::add_model(model, writer);
    write_atomically(filepath, [&](const py::object &file) {
        // Pieces are gathered into writes of about a megabyte: one Python
        // call per column would cost more than the bytes.
        constexpr std::size_t stage_size = std::size_t{1} << 20;
        std::vector<char> stage;
        stage.reserve(stage_size);
        py::object write = file.attr("write");
        auto flush = [&] {
            if (!stage.empty()) {
                write(py::memoryview::from_memory(stage.data(), static_cast<py::ssize_t>(stage.size())));
                stage.clear();
            }
        };
        writer.write([&](const void *data, std::size_t size) {
            if (size >= stage_size) {
                flush();
                write(py::memoryview::from_memory(data, static_cast<py::ssize_t>(size)));
            } else {
                if (stage.size() + size > stage_size) {
                    flush();
                }
                const char *p = static_cast<const char *>(data);
                stage.insert(stage.end(), p, p + size);
            }
        });
        flush();
    });
}

void load_index(Base &fresh, const std::string &filepath, bool mmap, bool verify) {
    const index::IndexImage image(file_bytes(filepath, mmap), verify || !mmap);
    index::read_model(image, fresh);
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
