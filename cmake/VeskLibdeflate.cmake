# libdeflate's SIMD CRC-32: the native module's CRCs and the launcher's checks
# of the package's binary entries. Linked statically, so that the package
# needs no library beyond those the interpreter library needs.
find_path(VESK_LIBDEFLATE_INCLUDE_DIR libdeflate.h)
find_library(VESK_LIBDEFLATE_STATIC NAMES libdeflate.a)
if(NOT VESK_LIBDEFLATE_INCLUDE_DIR OR NOT VESK_LIBDEFLATE_STATIC)
  message(FATAL_ERROR "libdeflate.h or libdeflate.a not found: install libdeflate-dev")
endif()
