// The embedded interpreter's entry points, resolved by name from the library
// at run time: the launcher has no link-time tie to the interpreter and needs
// none of its headers, so the types are declared here as the C API defines
// them for release 3.11.
#pragma once

#include <cstddef>
#include <functional>

#include "console.h"

namespace vesk {

struct PyObject;  // opaque: the launcher never looks inside an object
using Py_ssize_t = std::ptrdiff_t;

struct InterpreterApi {
  void (*Py_Finalize)() = nullptr;
  PyObject* (*PyImport_ExecCodeModule)(const char* name, PyObject* code) = nullptr;
  int (*PyRun_SimpleString)(const char* command) = nullptr;
  PyObject* (*PyImport_ImportModule)(const char* name) = nullptr;
  int (*PyObject_SetAttrString)(PyObject* object, const char* name, PyObject* value) = nullptr;
  PyObject* (*PyList_New)(Py_ssize_t length) = nullptr;
  int (*PyList_Append)(PyObject* list, PyObject* item) = nullptr;
  PyObject* (*PyUnicode_DecodeFSDefault)(const char* text) = nullptr;
  PyObject* (*PyFile_FromFd)(int fd, const char* name, const char* mode, int buffering,
                             const char* encoding, const char* errors, const char* newline,
                             int closefd) = nullptr;
  PyObject* (*PyObject_CallFunction)(PyObject* callable, const char* format, ...) = nullptr;
  PyObject* (*PyModule_GetDict)(PyObject* module) = nullptr;
  PyObject* (*PyDict_GetItemString)(PyObject* dict, const char* key) = nullptr;
  void (*PyErr_Print)() = nullptr;
  void (*Py_DecRef)(PyObject* object) = nullptr;
  long (*PyLong_AsLong)(PyObject* object) = nullptr;

  // The isolated start's functions, by address: interpreter_start.cpp calls
  // them with the types of the release's own headers (their configuration
  // structures are laid out there).
  struct StartFunctions {
    void* PyPreConfig_InitIsolatedConfig = nullptr;
    void* Py_PreInitialize = nullptr;
    void* PyConfig_InitIsolatedConfig = nullptr;
    void* PyConfig_SetBytesString = nullptr;
    void* Py_DecodeLocale = nullptr;
    void* PyWideStringList_Append = nullptr;
    void* PyMem_RawFree = nullptr;
    void* Py_InitializeFromConfig = nullptr;
    void* PyConfig_Clear = nullptr;
    void* PyStatus_Exception = nullptr;
  } start;

  // Whether every function the bootstrap calls was found.
  bool HasEverythingTheBootstrapCalls() const;
};

// Finds an exported symbol by name; null when the library lacks it.
using SymbolLookup = std::function<void*(const char* name)>;

// Resolves every name in a fixed order. Each missing function is reported
// as "Cannot GetProcAddress for NAME" (no line end).
InterpreterApi BindInterpreterApi(const SymbolLookup& lookup, const Reporter& report);

}  // namespace vesk
