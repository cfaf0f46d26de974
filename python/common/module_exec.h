#pragma once
// The exec slot of our extension modules: nanobind's internals, then the
// module body. Any failure leaves ImportError set, caused by the body's own
// Python error where there is one.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <exception>

namespace qel::py {

// The body's Python error, re-raised as ImportError caused by it.
inline void raise_import_error_from(nanobind::python_error& error) {
    error.restore();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    PyErr_SetString(PyExc_ImportError, "Encountered an error while initializing the extension.");
    PyObject* importType = nullptr;
    PyObject* importError = nullptr;
    PyObject* importTraceback = nullptr;
    PyErr_Fetch(&importType, &importError, &importTraceback);
    PyErr_NormalizeException(&importType, &importError, &importTraceback);
    if (value) {
        Py_INCREF(value);
        PyException_SetCause(importError, value);    // steals a reference
        PyException_SetContext(importError, value);  // steals the other
    }
    PyErr_Restore(importType, importError, importTraceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
}

// Returns 0, or -1 with ImportError set.
inline int exec_module_body(PyObject* module, void (*define)(nanobind::module_&)) {
    try {
        nanobind::detail::init(nullptr);
        nanobind::module_ m = nanobind::borrow<nanobind::module_>(module);
        define(m);
        return 0;
    } catch (nanobind::python_error& error) {
        raise_import_error_from(error);
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return -1;
}

}  // namespace qel::py
