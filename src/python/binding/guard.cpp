/*
 * Turns whatever a binding body threw into the pending Python exception: a py::Error is restored
 * as it is, a std::bad_alloc becomes MemoryError with a worded message, and any other exception
 * becomes PanicException, a BaseException subclass made on first use and kept in a static. A
 * failure while raising is caught by raise_from's outer handler and goes to abort_at_ffi_boundary,
 * which writes a fixed line to stderr, flushes and aborts.
 */
#include "binding/guard.hpp"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include "quorin/runtime/out_of_memory.hpp"

namespace quorin::py {

namespace {

constexpr const char* PANIC_DOC =
    "The exception raised when the module's native code stops with an internal\n"
    "error (a violated invariant).\n"
    "\n"
    "Like SystemExit, it derives from BaseException, not Exception, so that a\n"
    "plain `except Exception` does not swallow it and it normally propagates\n"
    "all the way up and ends the interpreter.";

void raise_panic(const char* message) {
    PyObject* type = panic_exception_type();
    // "replace" decoding lets an invalid UTF-8 message still become a str instead of failing.
    Ref text = owned(PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                          "replace"));
    Ref args = owned(PyTuple_Pack(1, text.get()));
    // The value is a one-element args tuple; PyErr_SetObject takes its own references, so text and
    // args can be released when they go out of scope.
    PyErr_SetObject(type, args.get());
}

// MemoryError with the failure's message; a bare one where there is no
// memory left even for the message.
void raise_memory_error(const std::bad_alloc& e) noexcept {
    try {
        // Wording the message may itself allocate; if that throws, PyErr_NoMemory raises a bare
        // MemoryError.
        const std::string message = out_of_memory_message(e);
        PyErr_SetString(PyExc_MemoryError, message.c_str());
    } catch (...) {
        PyErr_NoMemory();
    }
}

}  // namespace

void abort_at_ffi_boundary() noexcept {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    // abort does not flush stdio buffers, hence the explicit flush.
    std::fflush(stderr);
    std::abort();
}

PyObject* panic_exception_type() {
    // Made under the interpreter lock; PyErr_NewExceptionWithDoc runs no
    // Python code that could let another thread in, so it is made once.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc("pyo3_runtime.PanicException", PANIC_DOC,
                                         PyExc_BaseException, nullptr);
        if (type == nullptr) {
            // The pending creation error is reported as unraisable before internal_error stops.
            PyErr_WriteUnraisable(nullptr);
            internal_error("failed to create the PanicException type object");
        }
    }
    return type;
}

namespace detail {

void raise_from(std::exception_ptr current) noexcept {
    try {
        try {
            std::rethrow_exception(current);
        } catch (Error& e) {
            std::move(e).restore();
        } catch (const std::bad_alloc& e) {
            raise_memory_error(e);
        } catch (const std::exception& e) {
            raise_panic(e.what());
        } catch (...) {
            raise_panic("unknown C++ exception");
        }
    } catch (...) {
        // Anything thrown while setting the Python error, from any handler above, lands here and
        // aborts.
        abort_at_ffi_boundary();
    }
}

}  // namespace detail

}  // namespace quorin::py
