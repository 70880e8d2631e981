// What the parts of the extension share: the exceptions, the forms Python
// callers give times and channels in, and numpy arrays that own C++
// buffers.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "log_reader.h"
#include "selection.h"
#include "time_format.h"

namespace ostrel::python {

namespace py = pybind11;

// ostrel.Error, and ostrel.UsageError (also a ValueError) for malformed
// arguments: the tool's usage failures.
struct Exceptions {
    py::object error;
    py::object usage_error;
};
const Exceptions &exceptions();
void add_exceptions(py::module_ &m);

// Raises the Python exception that matches the failure, with the GIL held.
[[noreturn]] inline void raise_failure(const Failure &failure) {
    const py::object &type = failure.status == kExitUsage ? exceptions().usage_error : exceptions().error;
    PyErr_SetString(type.ptr(), failure.what());
    throw py::error_already_set();
}

// Runs `work` without the GIL; a Failure comes out as the matching Python
// exception, with the tool's message.
template <typename Work>
auto without_gil(Work &&work) -> decltype(work()) {
    std::optional<Failure> failure;
    {
        py::gil_scoped_release release;
        try {
            return work();
        } catch (const Failure &e) {
            failure.emplace(e);
        }
    }
    raise_failure(*failure);
}

// The same for work that needs the GIL.
template <typename Work>
auto translating(Work &&work) -> decltype(work()) {
    try {
        return work();
    } catch (const Failure &e) {
        raise_failure(e);
    }
}

// The log's unit from its name ("us" and so on); UsageError otherwise.
TimeUnit time_unit_of(const std::string &name);

// A time as the tool's --start and --end take it: an int is the log's raw
// ticks, a str any of the tool's forms ("+5s", ISO-8601, "end-2s"), a
// datetime its ISO-8601 text. None is no time. `what` names the argument
// in messages.
std::optional<TimePoint> time_point_of(const py::object &value, TimeUnit unit, const char *what);
// The window of `start` and `end`, resolved against the log's first and
// last times.
TimeWindow window_of(const py::object &start, const py::object &end, TimeUnit unit, const LogBounds &bounds);

// None, one expression or a list of them.
std::vector<std::string> expressions_of(const py::object &value, const char *what);

// A channel name as Python text: UTF-8, with any other byte kept by the
// surrogateescape error handler, so that the name round-trips to bytes.
py::str channel_text(std::string_view name);

// A path given as str or any os.PathLike.
inline std::string path_of(const py::object &path) {
    return py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
}

// One field of a numpy structured type: its name, its numpy format
// ("<f4", "(3,)<f8") and its byte offset.
struct FieldOf {
    const char *name;
    std::string format;
    size_t offset;
};
py::dtype structured_dtype(const std::vector<FieldOf> &fields, size_t itemsize);

// A one-dimensional array of `dtype` over the elements of `values`, which
// it takes and frees with itself, or hands to `release`: no element is
// copied.
template <typename T>
py::array array_owning(std::vector<T> values, const py::dtype &dtype, size_t itemsize,
                       void (*release)(std::vector<T>) = nullptr) {
    struct Owned {
        std::vector<T> values;
        void (*release)(std::vector<T>);
    };
    auto *owned = new Owned{std::move(values), release};
    py::capsule free_it(owned, [](void *p) {
        std::unique_ptr<Owned> done(static_cast<Owned *>(p));
        if (done->release != nullptr) done->release(std::move(done->values));
    });
    const auto count = static_cast<py::ssize_t>(owned->values.size() * sizeof(T) / itemsize);
    return py::array(dtype, {count}, {static_cast<py::ssize_t>(itemsize)}, owned->values.data(), free_it);
}

// A new array of `shape` copied from `values`.
template <typename T>
py::array_t<T> array_copy(const T *values, std::vector<py::ssize_t> shape) {
    py::array_t<T> out(shape);
    std::copy(values, values + out.size(), out.mutable_data());
    return out;
}

// An open log. Each iterator reads through a handle of its own, so that
// several may run at once, on any threads.
struct Log {
    Log(std::string path, TimeUnit unit) : path(std::move(path)), unit(unit) {
        file = std::make_unique<LogFile>(this->path);
        bounds = find_bounds(*file);
    }
    const LogBounds &open_bounds() const {
        if (!file) throw py::value_error("the log " + path + " is closed");
        return bounds;
    }

    std::string path;
    TimeUnit unit;
    std::unique_ptr<LogFile> file;
    LogBounds bounds;
};

py::class_<Log> add_log(py::module_ &m);
// Also log.sweeps().
void add_lidar(py::module_ &m, py::class_<Log> &log_class);

}  // namespace ostrel::python
