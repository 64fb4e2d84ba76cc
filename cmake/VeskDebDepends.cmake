# Run by cpack for each generator, with VESK_DEB_BINARIES set: for the Debian
# package, Depends as dpkg-shlibdeps computes it over the executable and every
# native binary its package carries. The interpreter library and the CRC
# module are unpacked and loaded only at run time, so the libraries they need
# (libexpat1, for one) are visible to no tool that looks at the installed
# files alone.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

find_program(VESK_SHLIBDEPS dpkg-shlibdeps)
if(NOT VESK_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps not found: install dpkg-dev")
endif()

# dpkg-shlibdeps wants to run in a source tree: an empty debian/control does.
set(scratch ${CPACK_PACKAGE_DIRECTORY}/_vesk_shlibdeps)
file(REMOVE_RECURSE ${scratch})
file(WRITE ${scratch}/debian/control "")
execute_process(
  COMMAND ${VESK_SHLIBDEPS} -O ${VESK_DEB_BINARIES}
  WORKING_DIRECTORY ${scratch}
  OUTPUT_VARIABLE substvars
  ERROR_VARIABLE shlibdeps_errors
  RESULT_VARIABLE shlibdeps_status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE ${scratch})
if(NOT shlibdeps_status EQUAL 0 OR NOT substvars MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps failed (${shlibdeps_status}): ${shlibdeps_errors}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
