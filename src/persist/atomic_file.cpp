#include "persist/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace quorvex::persist {

using namespace pybind11::literals;

namespace {

// Random temporary names collide with nothing in practice; a few attempts cover
// the case that is left.
constexpr int kNameAttempts = 16;

bool is_os_error(const py::error_already_set &error) { return error.matches(PyExc_OSError); }

// Raises an OSError caught on the temporary file again, of the same type and
// errno, about the target: the temporary file is not the caller's business.
[[noreturn]] void raise_about(const py::error_already_set &error, const py::str &path) {
    const py::object &value = error.value();
    py::object renamed = error.type()(value.attr("errno"), value.attr("strerror"), path);
    PyErr_SetObject(error.type().ptr(), renamed.ptr());
    throw py::error_already_set();
}

// What a save writes: through a file object, or natively by descriptor when a
// DescriptorWriter is given (then `file` writes only devices and FIFOs).
struct Contents {
    const FileWriter &file;
    const DescriptorWriter *descriptor;
};

// A regular file met on the way to writing in place (one that took the place
// of a device meanwhile, say): refused rather than written in place.
[[noreturn]] void refuse_in_place(const py::str &path) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        EPERM,
        "Not written in place: a regular file is replaced whole through a temporary file in its folder, and "
        "none could be made for this one",
        path);
    PyErr_SetObject(PyExc_OSError, error.ptr());
    throw py::error_already_set();
}

// A device or a FIFO, written where it is. It is opened without O_CREAT and
// O_TRUNC, so that nothing is created or truncated if a regular file took its
// place meanwhile, and its status checked again on the open descriptor.
void write_in_place(const py::module_ &os, const py::str &path, const FileWriter &write) {
    py::object fd = os.attr("open")(path, os.attr("O_WRONLY").cast<int>() | os.attr("O_CLOEXEC").cast<int>());
    py::object file;
    try {
        const auto st_mode = os.attr("fstat")(fd).attr("st_mode").cast<unsigned long>();
        if (S_ISREG(st_mode)) {
            refuse_in_place(path);
        }
        file = py::module_::import("builtins").attr("open")(fd, "wb");
    } catch (...) {
        try {
            os.attr("close")(fd);
        } catch (py::error_already_set &) {
        }
        throw;
    }
    try {
        write(file);
    } catch (...) {
        close_after_failure(file);
        throw;
    }
    file.attr("close")();
}

// A file that no temporary file can be made beside: refused, the file as it was.
[[noreturn]] void raise_no_temporary(const py::error_already_set &error, const py::str &path) {
    const py::object &value = error.value();
    py::str strerror(value.attr("strerror"));
    py::object refusal = error.type()(
        value.attr("errno"),
        py::str("{} (no temporary file can be created in the folder of the file; a file is replaced whole, "
                "never written in place)")
            .format(strerror),
        path);
    PyErr_SetObject(error.type().ptr(), refusal.ptr());
    throw py::error_already_set();
}

// A file to replace: the folder it is in, opened once so that every step acts on
// the same folder, and the permission bits of the file it replaces, if any.
class Target {
public:
    Target(py::module_ os, py::str path, py::object folder, py::str name, std::optional<int> mode)
        : os_(std::move(os)), path_(std::move(path)), folder_(std::move(folder)), name_(std::move(name)), mode_(mode) {}
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;
    ~Target() {
        try {
            os_.attr("close")(folder_);
        } catch (py::error_already_set &) {
        }
    }

    // The two ways to a temporary file: the unnamed one returns false when it
    // is not open to us here, before the target was touched; the named one,
    // the last, raises then.
    bool write_unnamed(const Contents &write) const;
    void write_named(const Contents &write) const;

private:
    py::object temp_name() const;
    py::object open_temp(const py::object &name_or_dot, int flags) const;
    py::object file_of(const py::object &fd) const;
    void write_and_sync(const py::object &file, const py::object &fd, const Contents &write) const;
    py::object link_fresh_name(const py::object &fd) const;
    void put_in_place(const py::object &temp) const;
    void remove(const py::object &temp) const;
    int flag(const char *name) const { return os_.attr(name).cast<int>(); }

    py::module_ os_;
    py::str path_;
    py::object folder_;  // a descriptor of the folder
    py::str name_;       // the target's name in it
    std::optional<int> mode_;
};

// ".<name>.<16 hex digits>.tmp": hidden, tied to its target by name, and cut
// short so that a long target name does not make it too long for the folder.
py::object Target::temp_name() const {
    py::object stem = name_[py::slice(0, 32, 1)];
    py::object random = os_.attr("urandom")(8).attr("hex")();
    return py::str(".{}.{}.tmp").format(stem, random);
}

// A new file replacing another starts readable by its owner only and gets the
// other's bits once open; a new file at a new path gets the usual 0o666 less the
// umask, as open(path, "wb") gives it.
py::object Target::open_temp(const py::object &name_or_dot, int flags) const {
    return os_.attr("open")(name_or_dot, flags, mode_ ? 0600 : 0666, "dir_fd"_a = folder_);
}

py::object Target::file_of(const py::object &fd) const {
    try {
        return py::module_::import("builtins").attr("open")(fd, "wb");
    } catch (py::error_already_set &) {
        try {
            os_.attr("close")(fd);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

// The contents reach the disk before the rename can make them the target's: a
// crash just after it must not leave a renamed file whose blocks were never
// written. Only the sync and the rename let other threads run; a native writer
// has finished reading the object by then.
void Target::write_and_sync(const py::object &file, const py::object &fd, const Contents &write) const {
    if (mode_) {
        os_.attr("fchmod")(fd, *mode_);
    }
    if (write.descriptor != nullptr) {
        (*write.descriptor)(fd.cast<int>());
    } else {
        write.file(file);
        file.attr("flush")();
    }
    os_.attr("fsync")(fd);
}

// Gives an unnamed file a name in the folder through the link /proc keeps to
// every open file. None when the system refuses (no /proc, a file system or
// sandbox that does not link such files).
py::object Target::link_fresh_name(const py::object &fd) const {
    py::object source = py::str("/proc/self/fd/{}").format(fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        py::object temp = temp_name();
        try {
            os_.attr("link")(source, temp, "dst_dir_fd"_a = folder_, "follow_symlinks"_a = true);
            return temp;
        } catch (py::error_already_set &error) {
            if (!is_os_error(error)) {
                throw;
            }
            if (!error.matches(PyExc_FileExistsError)) {
                return py::none();
            }
        }
    }
    return py::none();
}

void Target::put_in_place(const py::object &temp) const {
    try {
        os_.attr("replace")(temp, name_, "src_dir_fd"_a = folder_, "dst_dir_fd"_a = folder_);
    } catch (...) {
        remove(temp);
        throw;
    }
}

void Target::remove(const py::object &temp) const {
    try {
        os_.attr("unlink")(temp, "dir_fd"_a = folder_);
    } catch (py::error_already_set &) {
    }
}

// An unnamed file (O_TMPFILE) has no name until it is complete: a process killed
// while writing it leaves nothing behind in the folder. It gets a temporary name
// just before the rename, as a file cannot be linked over an existing one.
bool Target::write_unnamed(const Contents &write) const {
    if (!py::hasattr(os_, "O_TMPFILE")) {
        return false;
    }
    py::object fd;
    try {
        fd = open_temp(py::str("."), flag("O_TMPFILE") | flag("O_WRONLY"));
    } catch (py::error_already_set &error) {
        if (is_os_error(error)) {
            return false;  // a file system without unnamed files, or a folder we may not write
        }
        throw;
    }
    py::object file = file_of(fd);
    py::object temp;
    try {
        write_and_sync(file, fd, write);
        temp = link_fresh_name(fd);
        if (temp.is_none()) {
            close_after_failure(file);
            return false;  // written for nothing: the named way writes it again
        }
        file.attr("close")();
    } catch (...) {
        close_after_failure(file);
        throw;
    }
    put_in_place(temp);
    return true;
}

// A named temporary file, created exclusively. It is removed on any failure this
// process sees; only a process killed while writing leaves it behind. A folder
// we may not create files in is refused: the file itself may be writable, but
// writing it in place would destroy it on a failure part way.
void Target::write_named(const Contents &write) const {
    py::object temp;
    py::object fd;
    for (int attempt = 1;; ++attempt) {
        temp = temp_name();
        try {
            fd = open_temp(temp, flag("O_WRONLY") | flag("O_CREAT") | flag("O_EXCL"));
            break;
        } catch (py::error_already_set &error) {
            if (!is_os_error(error)) {
                throw;
            }
            if (error.matches(PyExc_FileExistsError) && attempt < kNameAttempts) {
                continue;
            }
            if (error.matches(PyExc_PermissionError)) {
                raise_no_temporary(error, path_);
            }
            raise_about(error, path_);
        }
    }
    py::object file;
    try {
        file = file_of(fd);
        write_and_sync(file, fd, write);
        file.attr("close")();
    } catch (...) {
        if (file) {
            close_after_failure(file);
        }
        remove(temp);
        throw;
    }
    put_in_place(temp);
}

// The target to replace through a temporary file, or nothing when the path is
// to be written in place (an existing file that is not regular, or a path
// open() reports an error about).
std::unique_ptr<Target> replaceable(const py::module_ &os, const py::str &path) {
    py::object os_path = os.attr("path");
    // The file a symlink names is replaced, and the link kept.
    py::object target = path;
    if (os_path.attr("islink")(path).cast<bool>()) {
        target = os_path.attr("realpath")(path);
    }
    std::optional<int> mode;
    try {
        py::object status = os.attr("stat")(target);
        const auto st_mode = status.attr("st_mode").cast<unsigned long>();
        if (!S_ISREG(st_mode)) {
            return nullptr;  // a device, FIFO or directory
        }
        mode = static_cast<int>(st_mode & 07777);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_FileNotFoundError)) {
            if (is_os_error(error)) {
                return nullptr;  // open() reports it as before
            }
            throw;
        }
    }
    if (mode && !os.attr("access")(target, os.attr("W_OK")).cast<bool>()) {
        // Refused as open(path, "wb") would refuse it.
        errno = EACCES;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    py::tuple parts = os_path.attr("split")(target);
    py::str folder = parts[0];
    py::str name = parts[1];
    if (py::len(name) == 0) {
        return nullptr;
    }
    if (py::len(folder) == 0) {
        folder = py::str(".");
    }
    // O_PATH where there is one: a folder we may write but not list is still
    // one we can make the temporary file in.
    int folder_flags = os.attr("O_RDONLY").cast<int>() | os.attr("O_DIRECTORY").cast<int>();
    if (py::hasattr(os, "O_PATH")) {
        folder_flags = os.attr("O_PATH").cast<int>() | os.attr("O_DIRECTORY").cast<int>();
    }
    py::object folder_fd;
    try {
        folder_fd = os.attr("open")(folder, folder_flags);
    } catch (py::error_already_set &error) {
        if (is_os_error(error)) {
            return nullptr;  // a missing folder: open() raises about the target, as before
        }
        throw;
    }
    return std::make_unique<Target>(os, path, folder_fd, name, mode);
}

void write_through(const std::string &filepath, const Contents &contents) {
    py::str path(filepath);
    py::module_ os = py::module_::import("os");
    const std::unique_ptr<Target> target = replaceable(os, path);
    if (!target) {
        write_in_place(os, path, contents.file);
    } else if (!target->write_unnamed(contents)) {
        target->write_named(contents);
    }
}

}  // namespace

void close_after_failure(const py::object &file) {
    try {
        file.attr("close")();
    } catch (py::error_already_set &) {
    }
}

void write_atomically(const std::string &filepath, const FileWriter &write) {
    write_through(filepath, Contents{write, nullptr});
}

void write_atomically(const std::string &filepath, const DescriptorWriter &write, const FileWriter &in_place) {
    write_through(filepath, Contents{in_place, &write});
}

void write_all(int fd, const void *data, std::size_t size, const std::string &filepath) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd, p, size);
        if (done < 0) {
            if (errno == EINTR) {
                // Signal handlers run once the save returns: one run now could
                // change the object being written.
                continue;
            }
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(filepath).ptr());
            throw py::error_already_set();
        }
        p += done;
        size -= static_cast<std::size_t>(done);
    }
}

}  // namespace quorvex::persist
