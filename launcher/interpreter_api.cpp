#include "interpreter_api.h"

#include <string>

namespace vesk {
namespace {

class Binder {
 public:
  Binder(const SymbolLookup& lookup, const Reporter& report) : lookup_(lookup), report_(report) {}

  void Variable(const char* name, int*& slot) { slot = static_cast<int*>(lookup_(name)); }

  template <typename Slot>
  void Function(const char* name, Slot& slot) {
    slot = reinterpret_cast<Slot>(Find(name));
  }

  // A name looked up only so that a library lacking it is reported.
  void LookUpOnly(const char* name) { Find(name); }

 private:
  void* Find(const char* name) {
    void* address = lookup_(name);
    if (address == nullptr) report_(std::string("Cannot GetProcAddress for ") + name);
    return address;
  }

  const SymbolLookup& lookup_;
  const Reporter& report_;
};

}  // namespace

bool InterpreterApi::HasEverythingTheBootstrapCalls() const {
  return Py_Initialize && Py_Finalize && PyImport_ExecCodeModule && PyRun_SimpleString &&
         Py_SetProgramName && PyImport_ImportModule && PyObject_SetAttrString && PyList_New &&
         PyList_Append && PyUnicode_DecodeFSDefault && PyFile_FromFd && PyObject_CallFunction &&
         PyModule_GetDict && PyDict_GetItemString && Py_DecodeLocale && PyMem_RawFree &&
         PyErr_Print && Py_DecRef;
}

InterpreterApi BindInterpreterApi(const SymbolLookup& lookup, const Reporter& report) {
  InterpreterApi api;
  Binder bind(lookup, report);
  bind.Variable("Py_NoSiteFlag", api.Py_NoSiteFlag);
  bind.Variable("Py_VerboseFlag", api.Py_VerboseFlag);
  bind.Variable("Py_FrozenFlag", api.Py_FrozenFlag);
  bind.Function("Py_Initialize", api.Py_Initialize);
  bind.Function("Py_Finalize", api.Py_Finalize);
  bind.LookUpOnly("Py_CompileString");
  bind.Function("PyImport_ExecCodeModule", api.PyImport_ExecCodeModule);
  bind.Function("PyRun_SimpleString", api.PyRun_SimpleString);
  bind.LookUpOnly("PySys_SetArgv");
  bind.Function("Py_SetProgramName", api.Py_SetProgramName);
  bind.Function("PyImport_ImportModule", api.PyImport_ImportModule);
  bind.Function("PyObject_SetAttrString", api.PyObject_SetAttrString);
  bind.Function("PyList_New", api.PyList_New);
  bind.Function("PyList_Append", api.PyList_Append);
  bind.Function("PyUnicode_DecodeFSDefault", api.PyUnicode_DecodeFSDefault);
  bind.Function("PyFile_FromFd", api.PyFile_FromFd);
  bind.Function("PyObject_CallFunction", api.PyObject_CallFunction);
  bind.Function("PyModule_GetDict", api.PyModule_GetDict);
  bind.Function("PyDict_GetItemString", api.PyDict_GetItemString);
  // What release 3.11 needs besides: the wide program name, and releasing
  // objects and errors so that no call runs with an exception pending.
  bind.Function("Py_DecodeLocale", api.Py_DecodeLocale);
  bind.Function("PyMem_RawFree", api.PyMem_RawFree);
  bind.Function("PyErr_Print", api.PyErr_Print);
  bind.Function("Py_DecRef", api.Py_DecRef);
  return api;
}

}  // namespace vesk
