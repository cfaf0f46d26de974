// The qel_py_sdk extension module: multi-phase initialisation, the module body
// and the lifecycle functions. Importing creates nothing of the engine; the
// engine state exists between startup() and shutdown().
#include <cstdint>
#include <exception>

#include <nanobind/nanobind.h>

#include "python/common/module_exec.h"
#include "core/uid.h"
#include "python/sdk/bindings.h"
#include "python/sdk/sdk_state.h"

namespace nb = nanobind;

namespace qel::sdk {

void define_sdk_module(nb::module_& m) {
    m.attr("__doc__") = "Qel SDK Python bindings for authoring and serializing scene assets.";
    m.attr("__version__") = "0.1.6";
    bind_math_types(m);
    bind_scene_asset(m);
    m.def("startup", &startup,
          "Initialize the Qel SDK's global memory and string-cache subsystems. Must be called once before any "
          "other SDK call.");
    m.def("shutdown", &shutdown, "Shutdown the Qel SDK");
    m.def("generate_uuid", []() -> uint64_t { return UidGenerator::instance().next_id(); },
          "Return a fresh 64-bit UUID from the SDK's global generator.");
}

namespace {

int exec_sdk_module(PyObject* module) { return py::exec_module_body(module, &define_sdk_module); }

PyModuleDef_Slot gSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_sdk_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef gModuleDef = {
    PyModuleDef_HEAD_INIT,
    "qel_py_sdk",
    nullptr,  // the body sets __doc__
    0,
    nullptr,
    gSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace qel::sdk

PyMODINIT_FUNC PyInit_qel_py_sdk() { return PyModuleDef_Init(&qel::sdk::gModuleDef); }
