// The extension module ostrel._ostrel; the package's __init__ presents it.
#include "binding.h"

namespace ostrel::python {
namespace {

// Set by add_exceptions() and never freed. exceptions() dereferences it without a test, so it must
// not be called earlier.
Exceptions *registered = nullptr;

// `bases` is one class or a tuple of classes. The qualified name makes tracebacks show
// ostrel.Error, not the name of the extension module.
py::object new_exception(py::module_ &m, const char *name, py::object bases, const char *doc) {
    const std::string qualified = std::string("ostrel.") + name;
    PyObject *type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (type == nullptr) throw py::error_already_set();
    // The call returned a new reference, which is taken over here; the module attribute adds its
    // own.
    py::object object = py::reinterpret_steal<py::object>(type);
    m.attr(name) = object;
    return object;
}

}  // namespace

const Exceptions &exceptions() { return *registered; }

void add_exceptions(py::module_ &m) {
    registered = new Exceptions;
    registered->error = new_exception(m, "Error", py::reinterpret_borrow<py::object>(PyExc_Exception),
                                      "A log, configuration or calibration that cannot be used, with the tool's message.");
    // Comes after Error because it derives from it. With ValueError as second base, both `except
    // ostrel.Error` and `except ValueError` catch it.
    registered->usage_error = new_exception(
        m, "UsageError", py::make_tuple(registered->error, py::reinterpret_borrow<py::object>(PyExc_ValueError)),
        "A malformed argument: a time, a duration or a channel expression.");
}

// Throws a plain C++ Failure, so callers run it inside translating() to get a Python exception.
TimeUnit time_unit_of(const std::string &name) {
    const auto unit = parse_time_unit(name);
    if (!unit) throw Failure("time_unit: '" + name + "' is not one of ns, us, ms, s", kExitUsage);
    return *unit;
}

std::optional<TimePoint> time_point_of(const py::object &value, TimeUnit unit, const char *what) {
    if (value.is_none()) return std::nullopt;
    // Must come before the integer test: bool is a subclass of int, so True would otherwise be
    // taken as tick 1.
    if (py::isinstance<py::bool_>(value))
        throw py::type_error(std::string(what) + ": a time is an int, a str or a datetime, not a bool");
    // numpy's integers too, as log.poses()["time"] holds them.
    if (PyIndex_Check(value.ptr())) {
        const py::int_ ticks(value);
        const long long raw = PyLong_AsLongLong(ticks.ptr());
        // -1 is both a valid time and the error value, so only a pending Python error tells them
        // apart; 2**63 ends up here. The error is cleared first because repr() must not run with
        // one set.
        if (raw == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            throw py::value_error(std::string(what) + ": " + py::repr(value).cast<std::string>() +
                                  " does not fit the log's 64-bit times");
        }
        return TimePoint{TimePoint::Anchor::absolute, static_cast<int64_t>(raw)};
    }
    std::string text;
    if (py::isinstance<py::str>(value))
        text = value.cast<std::string>();
    else if (py::hasattr(value, "isoformat") && py::hasattr(value, "tzinfo"))
        text = value.attr("isoformat")().cast<std::string>();
    else
        throw py::type_error(std::string(what) + ": a time is an int, a str or a datetime");
    const auto point = parse_time_point(text, unit);
    if (!point)
        throw Failure(std::string(what) + ": '" + text + "' is not a time (raw integer, ISO-8601, +10s, start+1m, end-5s)",
                      kExitUsage);
    return point;
}

// An end given as None leaves the default of TimeWindow in place. Relative times are resolved
// against the bounds of this log, so with microsecond ticks 'end-2s' means 2,000,000 ticks before
// last_time.
TimeWindow window_of(const py::object &start, const py::object &end, TimeUnit unit, const LogBounds &bounds) {
    TimeWindow window;
    if (const auto point = time_point_of(start, unit, "start"))
        window.start = point->resolve(bounds.first_time, bounds.last_time);
    if (const auto point = time_point_of(end, unit, "end"))
        window.end = point->resolve(bounds.first_time, bounds.last_time);
    return window;
}

namespace {

// Text back to the bytes channel_text() made it from.
std::optional<std::string> expression_bytes(py::handle item) {
    if (py::isinstance<py::bytes>(item)) return item.cast<std::string>();
    if (!py::isinstance<py::str>(item)) return std::nullopt;
    // The surrogate U+DCFF becomes byte 0xFF again, so a name read from Event.channel can serve as
    // an expression. Surrogates outside U+DC80 to U+DCFF stand for no byte and raise an encoding
    // error.
    PyObject *bytes = PyUnicode_AsEncodedString(item.ptr(), "utf-8", "surrogateescape");
    if (bytes == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(bytes).cast<std::string>();
}

}  // namespace

std::vector<std::string> expressions_of(const py::object &value, const char *what) {
    if (value.is_none()) return {};
    const std::string wrong = std::string(what) + ": a regular expression (str) or a list of them";
    // A str is itself iterable, so the single expression is tried before the list; otherwise "imu"
    // would become the three expressions "i", "m" and "u". An empty list gives the same result as
    // None.
    if (const auto one = expression_bytes(value)) return {*one};
    if (!py::isinstance<py::iterable>(value)) throw py::type_error(wrong);
    std::vector<std::string> out;
    for (const py::handle item : value) {
        const auto expression = expression_bytes(item);
        if (!expression) throw py::type_error(wrong);
        out.push_back(*expression);
    }
    return out;
}

// With strict decoding, one invalid byte in a name would raise and make its events unreadable.
py::str channel_text(std::string_view name) {
    PyObject *text = PyUnicode_DecodeUTF8(name.data(), static_cast<py::ssize_t>(name.size()), "surrogateescape");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Uses numpy's dict form of a dtype, which takes explicit offsets and a total size, so gaps
// between fields and after the last one are kept.
py::dtype structured_dtype(const std::vector<FieldOf> &fields, size_t itemsize) {
    py::list names, formats, offsets;
    for (const FieldOf &field : fields) {
        names.append(field.name);
        formats.append(field.format);
        offsets.append(field.offset);
    }
    py::dict spec;
    spec["names"] = names;
    spec["formats"] = formats;
    spec["offsets"] = offsets;
    spec["itemsize"] = itemsize;
    return py::dtype::from_args(spec);
}

}  // namespace ostrel::python

PYBIND11_MODULE(_ostrel, m) {
    using namespace ostrel::python;
    m.doc() = "The C++ core of the ostrel package; import ostrel instead.";
    // Comes first so that the exception classes exist before anything else is added to the module.
    add_exceptions(m);
    // add_lidar() is handed the Log class, so Log has to be registered before it.
    py::class_<Log> log_class = add_log(m);
    add_lidar(m, log_class);
    m.def(
        "duration",
        [](const std::string &text, const std::string &time_unit) {
            return translating([&] {
                // The unit is an argument of the call and so is checked first: if both texts are
                // bad, the error names the unit.
                const auto ticks = ostrel::parse_duration(text, time_unit_of(time_unit));
                if (!ticks)
                    throw ostrel::Failure("'" + text + "' is not a duration (10s, 1.5s, 250ms, 2m, 1h, 40us, 7ns)",
                                          ostrel::kExitUsage);
                return *ticks;
            });
        },
        py::arg("text"), py::arg("time_unit") = "us",
        "The ticks of a duration such as '60s', '250ms' or '2m' in the unit; UsageError for another text.");
    m.def(
        "format_time",
        [](int64_t ticks, const std::string &time_unit) {
            return translating([&] { return ostrel::format_iso(ticks, time_unit_of(time_unit)); });
        },
        py::arg("ticks"), py::arg("time_unit") = "us", "A log time as ISO-8601 UTC, as the tool prints it.");
}
