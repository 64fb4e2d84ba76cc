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
