# Where the embedded interpreter library lives: asked of the interpreter itself.
execute_process(
  COMMAND ${VESK_PYTHON} -c
    "import os, sysconfig; print(os.path.join(sysconfig.get_config_var('LIBDIR'), sysconfig.get_config_var('INSTSONAME')))"
  OUTPUT_VARIABLE VESK_INTERPRETER_LIBRARY_PATH
  OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS ${VESK_INTERPRETER_LIBRARY_PATH})
  message(FATAL_ERROR "interpreter library ${VESK_INTERPRETER_LIBRARY_PATH} not found: install libpython3.11")
endif()
# The file name the package carries it under and the launcher loads.
get_filename_component(VESK_INTERPRETER_LIBRARY_NAME ${VESK_INTERPRETER_LIBRARY_PATH} NAME)
message(STATUS "Embedded interpreter: ${VESK_INTERPRETER_LIBRARY_PATH}")

# Its headers (the launcher's isolated start and the native module are built
# against them) and the file-name suffix of its extension modules.
execute_process(
  COMMAND ${VESK_PYTHON} -c
    "import sysconfig; print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('EXT_SUFFIX'))"
  OUTPUT_VARIABLE VESK_PYTHON_MODULE_INFO
  OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" VESK_PYTHON_MODULE_INFO "${VESK_PYTHON_MODULE_INFO}")
list(GET VESK_PYTHON_MODULE_INFO 0 VESK_PYTHON_INCLUDE_DIR)
list(GET VESK_PYTHON_MODULE_INFO 1 VESK_PYTHON_EXT_SUFFIX)
if(NOT EXISTS ${VESK_PYTHON_INCLUDE_DIR}/Python.h)
  message(FATAL_ERROR "Python.h not found in ${VESK_PYTHON_INCLUDE_DIR}: install libpython3.11-dev")
endif()
