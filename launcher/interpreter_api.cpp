/*
 * Fills a table of the interpreter's C functions from a caller's symbol lookup, then tells whether
 * the table is complete enough to start. A small binder passes each name to the lookup, reports a
 * miss and stores the result, null included, so one run names every missing function. Binding
 * itself never fails: the caller must ask HasEverythingTheBootstrapCalls before calling through a
 * slot.
 */
#include "interpreter_api.h"

#include <string>

namespace vesk {
namespace {

class Binder {
 public:
  Binder(const SymbolLookup& lookup, const Reporter& report) : lookup_(lookup), report_(report) {}

  template <typename Slot>
  void Function(const char* name, Slot& slot) {
    // Slot is deduced from the member's declared type, so nothing checks that signature against
    // the library: a wrong declaration in the header still compiles and fails only when called.
    slot = reinterpret_cast<Slot>(Find(name));
  }

  // These slots stay untyped; interpreter_start.cpp casts each to its real function type just
  // before the call.
  void Address(const char* name, void*& slot) { slot = Find(name); }

  // A name looked up only so that a library lacking it is reported.
  void LookUpOnly(const char* name) { Find(name); }

 private:
  void* Find(const char* name) {
    void* address = lookup_(name);
    if (address == nullptr) report_(std::string("Cannot GetProcAddress for ") + name);
    return address;
  }

  // Held by reference: a Binder must not outlive the lookup and reporter it was given.
  const SymbolLookup& lookup_;
  const Reporter& report_;
};

}  // namespace

// Names that are only looked up have no slot and don't count here: without PySys_SetArgv a miss is
// reported, yet this still returns true. A newly bound function must be added to this list too, or
// its null slot goes unnoticed until the call.
bool InterpreterApi::HasEverythingTheBootstrapCalls() const {
  return Py_Finalize && PyImport_ExecCodeModule && PyRun_SimpleString && PyImport_ImportModule &&
         PyObject_SetAttrString && PyList_New && PyList_Append && PyUnicode_DecodeFSDefault &&
         PyFile_FromFd && PyObject_CallFunction && PyModule_GetDict && PyDict_GetItemString &&
         PyErr_Print && Py_DecRef && PyLong_AsLong && start.PyPreConfig_InitIsolatedConfig &&
         start.Py_PreInitialize && start.PyConfig_InitIsolatedConfig &&
         start.PyConfig_SetBytesString && start.Py_DecodeLocale && start.PyWideStringList_Append &&
         start.PyMem_RawFree && start.Py_InitializeFromConfig && start.PyConfig_Clear &&
         start.PyStatus_Exception;
}

InterpreterApi BindInterpreterApi(const SymbolLookup& lookup, const Reporter& report) {
  InterpreterApi api;
  Binder bind(lookup, report);
  // The legacy start (Py_Initialize after Py_SetProgramName) is only looked
  // up: the interpreter is started from an explicit isolated configuration.
  bind.LookUpOnly("Py_Initialize");
  bind.Function("Py_Finalize", api.Py_Finalize);
  bind.LookUpOnly("Py_CompileString");
  bind.Function("PyImport_ExecCodeModule", api.PyImport_ExecCodeModule);
  bind.Function("PyRun_SimpleString", api.PyRun_SimpleString);
  bind.LookUpOnly("PySys_SetArgv");
  bind.LookUpOnly("Py_SetProgramName");
  bind.Function("PyImport_ImportModule", api.PyImport_ImportModule);
  bind.Function("PyObject_SetAttrString", api.PyObject_SetAttrString);
  bind.Function("PyList_New", api.PyList_New);
  bind.Function("PyList_Append", api.PyList_Append);
  bind.Function("PyUnicode_DecodeFSDefault", api.PyUnicode_DecodeFSDefault);
  bind.Function("PyFile_FromFd", api.PyFile_FromFd);
  bind.Function("PyObject_CallFunction", api.PyObject_CallFunction);
  bind.Function("PyModule_GetDict", api.PyModule_GetDict);
  bind.Function("PyDict_GetItemString", api.PyDict_GetItemString);
  // What release 3.11 needs besides: releasing objects and errors so that
  // no call runs with an exception pending, and the isolated start.
  bind.Function("PyErr_Print", api.PyErr_Print);
  // The exported function, since Py_DECREF exists only in the interpreter's headers.
  bind.Function("Py_DecRef", api.Py_DecRef);
  // The status of a script that ends without the interpreter's finalisation.
  bind.Function("PyLong_AsLong", api.PyLong_AsLong);
  InterpreterApi::StartFunctions& start = api.start;
  bind.Address("PyPreConfig_InitIsolatedConfig", start.PyPreConfig_InitIsolatedConfig);
  bind.Address("Py_PreInitialize", start.Py_PreInitialize);
  bind.Address("PyConfig_InitIsolatedConfig", start.PyConfig_InitIsolatedConfig);
  bind.Address("PyConfig_SetBytesString", start.PyConfig_SetBytesString);
  bind.Address("Py_DecodeLocale", start.Py_DecodeLocale);
  bind.Address("PyWideStringList_Append", start.PyWideStringList_Append);
  bind.Address("PyMem_RawFree", start.PyMem_RawFree);
  bind.Address("Py_InitializeFromConfig", start.Py_InitializeFromConfig);
  bind.Address("PyConfig_Clear", start.PyConfig_Clear);
  bind.Address("PyStatus_Exception", start.PyStatus_Exception);
  // The addresses point into the loaded library, so the table is usable only while that library
  // stays loaded.
  return api;
}

}  // namespace vesk
