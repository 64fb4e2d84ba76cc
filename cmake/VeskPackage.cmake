# Assembles build/vesk: the launcher with the package appended.
#
# Table order: the interpreter library, the start-up package `encodings`
# (binary entries), the two runtime modules, the module archive, the script.
# The package starts on a page boundary (vesk-pack --align), and the library,
# first, with it: its pieces are read from page boundaries at every start.
set(VESK_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${VESK_PACKAGE_DIR})
set(VESK_TOOLS ${CMAKE_SOURCE_DIR}/tools)

# One line of vesk-pack's manifest (its syntax: common/package_format.h;
# tools/package_format.py writes the same lines from Python), for an entry
# stored as it is: vesk_manifest_line(VAR KIND NAME SOURCE) sets VAR to the
# line, KIND one of binary, module, archive, script. The package marks its
# stored script with flag 2 and every other stored entry with 0.
function(vesk_manifest_line var kind name source)
  set(letter_binary b)
  set(letter_module m)
  set(letter_archive z)
  set(letter_script s)
  if(NOT DEFINED letter_${kind})
    message(FATAL_ERROR "vesk_manifest_line: no entry kind \"${kind}\"")
  endif()
  if(kind STREQUAL "script")
    set(flag 2)
  else()
    set(flag 0)
  endif()
  set(${var} "${letter_${kind}}\t${flag}\t${name}\t${source}\n" PARENT_SCOPE)
endfunction()

# Start-up modules, compiled sourceless by the embedded interpreter's release.
add_custom_command(
  OUTPUT ${VESK_PACKAGE_DIR}/startup.manifest
  COMMAND ${VESK_PYTHON} ${VESK_TOOLS}/startup_modules.py
          ${VESK_PACKAGE_DIR}/startup ${VESK_PACKAGE_DIR}/startup.manifest
  DEPENDS ${VESK_TOOLS}/startup_modules.py ${VESK_TOOLS}/package_format.py
  COMMENT "Compiling the interpreter's start-up modules")

# The interpreter's entries (library and start-up modules) on their own: the
# end-to-end tests pack them around test scripts.
add_custom_target(vesk_interpreter_entries ALL DEPENDS ${VESK_PACKAGE_DIR}/startup.manifest)

# The interpreter library is stored: the launcher then copies it into the
# extraction directory piece by piece, checking each, without holding its
# 7.7 MB in memory, where inflating it took most of every start.
vesk_manifest_line(library_line binary ${VESK_INTERPRETER_LIBRARY_NAME} ${VESK_INTERPRETER_LIBRARY_PATH})
file(WRITE ${VESK_PACKAGE_DIR}/head.manifest "${library_line}")

set(VESK_PACKAGE_MANIFESTS ${VESK_PACKAGE_DIR}/head.manifest ${VESK_PACKAGE_DIR}/startup.manifest)
set(VESK_PACKAGE_INPUTS ${VESK_INTERPRETER_LIBRARY_PATH} ${VESK_PACKAGE_DIR}/startup.manifest)
# The native code the package carries: the Debian package's Depends are
# computed over it too (cmake/VeskInstall.cmake).
set(VESK_NATIVE_BINARIES ${VESK_INTERPRETER_LIBRARY_PATH})

# The application's native CRC module, when the build makes one: a binary
# entry beside the interpreter library, imported from the extraction
# directory like any extension module.
if(TARGET vesk_crc)
  vesk_manifest_line(native_line binary $<TARGET_FILE_NAME:vesk_crc> $<TARGET_FILE:vesk_crc>)
  file(GENERATE OUTPUT ${VESK_PACKAGE_DIR}/native.manifest CONTENT "${native_line}")
  list(APPEND VESK_PACKAGE_MANIFESTS ${VESK_PACKAGE_DIR}/native.manifest)
  list(APPEND VESK_PACKAGE_INPUTS vesk_crc)
  list(APPEND VESK_NATIVE_BINARIES $<TARGET_FILE:vesk_crc>)
endif()

# The address the list file's footer names; a build setting so that each
# distribution can point at its own download page.
set(VESK_DOWNLOAD_URL "" CACHE STRING "Download address in the list file's footer (none: the footer names the version)")
# The build settings the application carries (in its module vesk.about):
# the download address and the project's version. Rewritten only when a
# setting changes, so that a new value re-makes the module archive.
set(VESK_SCRIPT_SETTINGS "DOWNLOAD_URL=${VESK_DOWNLOAD_URL}" "VERSION=${PROJECT_VERSION}")
string(REPLACE ";" "\n" VESK_SCRIPT_SETTINGS_TEXT "${VESK_SCRIPT_SETTINGS}")
file(CONFIGURE OUTPUT ${VESK_PACKAGE_DIR}/script_settings.txt CONTENT "${VESK_SCRIPT_SETTINGS_TEXT}\n")
set(VESK_APP_DEFINITIONS)
foreach(setting ${VESK_SCRIPT_SETTINGS})
  list(APPEND VESK_APP_DEFINITIONS --define "vesk.about:${setting}")
endforeach()
# The application: its program text (app/vesk.py, a few lines) and its package.
file(GLOB VESK_APP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/vesk.py ${CMAKE_SOURCE_DIR}/app/vesk/*.py)

# Runtime modules as module entries.
set(VESK_MODULE_ENTRIES)
foreach(module imputil archive_rt)
  add_custom_command(
    OUTPUT ${VESK_PACKAGE_DIR}/${module}.entry
    COMMAND ${VESK_PYTHON} ${VESK_TOOLS}/pyentry.py module
            ${CMAKE_SOURCE_DIR}/support/${module}.py ${VESK_PACKAGE_DIR}/${module}.entry
    DEPENDS ${VESK_TOOLS}/pyentry.py ${VESK_TOOLS}/package_format.py
            ${CMAKE_SOURCE_DIR}/support/${module}.py
    COMMENT "Compiling runtime module ${module}")
  list(APPEND VESK_MODULE_ENTRIES ${VESK_PACKAGE_DIR}/${module}.entry)
endforeach()

# The application's program text, compiled at build time. The module archive
# carries it as its entry __main__, and the script entry is one line that runs
# it in the main module as the source would run there; it imports the
# application's package, which the archive carries like any module.
add_custom_command(
  OUTPUT ${VESK_PACKAGE_DIR}/vesk.code
  COMMAND ${VESK_PYTHON} ${VESK_TOOLS}/pyentry.py code
          ${CMAKE_SOURCE_DIR}/app/vesk.py ${VESK_PACKAGE_DIR}/vesk.code
  DEPENDS ${VESK_TOOLS}/pyentry.py ${VESK_TOOLS}/package_format.py ${CMAKE_SOURCE_DIR}/app/vesk.py
  COMMENT "Compiling the application script")

# The archive of the application's package, the standard modules it imports,
# and its program text's code. The build settings go into vesk.about.
# Its entries are zlib streams of level 0: inflating level-9 ones took a tenth
# of every start, for 2 MB more in the executable.
# Imports inside functions are followed in the application's own modules
# only (tools/mkpyz.py --application-functions-only): the standard modules'
# function imports (os.popen's subprocess, pickle's self-test, ...) brought
# in a hundred modules no run imports. json and fnmatch are named besides.
# The import audit of the tests (tests/e2e/test_import_audit.py) runs every
# option and path of the real executable and fails on any import the
# archive cannot serve.
# _py_abc is the pure-Python abc a build without _abc falls back on; this
# interpreter has _abc built in.
# gettext is left out: getopt then uses its English messages as they stand.
# The package carries no message catalogs, so gettext could change them only
# through a catalog that happens to lie on the machine, and importing it (with
# re and what re pulls in) took a third of every start. The modules the
# interpreter library holds frozen (os, stat, posixpath, ...) are left to it.
add_custom_command(
  OUTPUT ${VESK_PACKAGE_DIR}/vesk.pyz
  COMMAND ${VESK_PYTHON} ${VESK_TOOLS}/mkpyz.py --level 0 --exclude gettext --skip-frozen
          --application-functions-only --include json --include fnmatch --exclude _py_abc
          --main ${VESK_PACKAGE_DIR}/vesk.code ${VESK_APP_DEFINITIONS}
          --output ${VESK_PACKAGE_DIR}/vesk.pyz ${CMAKE_SOURCE_DIR}/app/vesk.py
  DEPENDS ${VESK_TOOLS}/mkpyz.py ${VESK_TOOLS}/pyentry.py ${VESK_APP_SOURCES}
          ${CMAKE_SOURCE_DIR}/support/archive_rt.py ${VESK_PACKAGE_DIR}/vesk.code
          ${VESK_PACKAGE_DIR}/script_settings.txt
  COMMENT "Writing the module archive vesk.pyz")

add_custom_command(
  OUTPUT ${VESK_PACKAGE_DIR}/vesk.entry
  COMMAND ${VESK_PYTHON} ${VESK_TOOLS}/pyentry.py archived ${VESK_PACKAGE_DIR}/vesk.entry
  DEPENDS ${VESK_TOOLS}/pyentry.py ${VESK_TOOLS}/package_format.py
  COMMENT "Preparing the application script")

vesk_manifest_line(imputil_line module imputil ${VESK_PACKAGE_DIR}/imputil.entry)
vesk_manifest_line(archive_rt_line module archive_rt ${VESK_PACKAGE_DIR}/archive_rt.entry)
vesk_manifest_line(archive_line archive vesk.pyz ${VESK_PACKAGE_DIR}/vesk.pyz)
vesk_manifest_line(script_line script vesk ${VESK_PACKAGE_DIR}/vesk.entry)
file(WRITE ${VESK_PACKAGE_DIR}/tail.manifest
  "${imputil_line}${archive_rt_line}${archive_line}${script_line}")
list(APPEND VESK_PACKAGE_MANIFESTS ${VESK_PACKAGE_DIR}/tail.manifest)
list(APPEND VESK_PACKAGE_INPUTS ${VESK_MODULE_ENTRIES} ${VESK_PACKAGE_DIR}/vesk.pyz
     ${VESK_PACKAGE_DIR}/vesk.entry)

# The tool carries the launcher without its symbols and debugging sections
# (build/vesk-launcher keeps them, for the debugger): they are most of its
# size, and every cold start reads the executable from the disk.
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "strip not found: install binutils")
endif()
set(VESK_PACKED_LAUNCHER ${VESK_PACKAGE_DIR}/vesk-launcher.stripped)
add_custom_command(
  OUTPUT ${VESK_PACKED_LAUNCHER}
  COMMAND ${CMAKE_STRIP} --strip-all -o ${VESK_PACKED_LAUNCHER} $<TARGET_FILE:vesk-launcher>
  DEPENDS vesk-launcher
  COMMENT "Stripping the launcher for the package")

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/vesk
  COMMAND $<TARGET_FILE:vesk-pack> --align 4096 ${VESK_PACKED_LAUNCHER} ${CMAKE_BINARY_DIR}/vesk
          ${VESK_PACKAGE_MANIFESTS}
  DEPENDS vesk-pack ${VESK_PACKED_LAUNCHER} ${VESK_PACKAGE_INPUTS} ${VESK_PACKAGE_MANIFESTS}
  COMMENT "Packing build/vesk")
add_custom_target(vesk_package ALL DEPENDS ${CMAKE_BINARY_DIR}/vesk)
# The start-up manifest is built once, by its own target, before the package.
add_dependencies(vesk_package vesk_interpreter_entries)
