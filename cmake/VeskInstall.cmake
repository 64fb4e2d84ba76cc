# Installing vesk the way a Debian tool installs: `cmake --install` puts the
# executable, the manual page, the bash completion and the README under the
# prefix (DESTDIR honoured), and `cpack -G DEB` makes a package of the same
# files.
include(GNUInstallDirs)

# The manual page and the completion, made from the one list of options.
set(VESK_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
file(MAKE_DIRECTORY ${VESK_DIST_DIR})
set(VESK_MAN_PAGE ${VESK_DIST_DIR}/vesk.1)
set(VESK_COMPLETION ${VESK_DIST_DIR}/vesk.bash-completion)
set(VESK_OPTIONS ${CMAKE_SOURCE_DIR}/dist/options.txt)
set(VESK_RENDER ${VESK_PYTHON} ${CMAKE_SOURCE_DIR}/tools/render_options.py)
add_custom_command(
  OUTPUT ${VESK_MAN_PAGE}
  COMMAND ${VESK_RENDER} man ${VESK_OPTIONS} ${CMAKE_SOURCE_DIR}/dist/vesk.1.in ${VESK_MAN_PAGE}
          ${VESK_SCRIPT_SETTINGS}
  DEPENDS tools/render_options.py tools/pyentry.py ${VESK_OPTIONS} dist/vesk.1.in ${VESK_PACKAGE_DIR}/script_settings.txt
  COMMENT "Writing the manual page")
add_custom_command(
  OUTPUT ${VESK_COMPLETION}
  COMMAND ${VESK_RENDER} bash ${VESK_OPTIONS} ${CMAKE_SOURCE_DIR}/dist/vesk.bash-completion.in ${VESK_COMPLETION}
  DEPENDS tools/render_options.py tools/pyentry.py ${VESK_OPTIONS} dist/vesk.bash-completion.in
  COMMENT "Writing the bash completion")
add_custom_target(vesk_dist ALL DEPENDS ${VESK_MAN_PAGE} ${VESK_COMPLETION})

# build/vesk is installed as a plain program, never stripped: stripping would
# cut off the package appended to it.
install(PROGRAMS ${CMAKE_BINARY_DIR}/vesk DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VESK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VESK_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME vesk)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: vesk_<version>_<arch>.deb, installing under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "vesk developers <vesk@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "record and verify the CRC-32 of every file in a directory tree")
set(CPACK_PACKAGE_DESCRIPTION
  "vesk records the CRC-32, modification time and size of every file of a
directory (and, with -r, of every directory below it) in a small text list,
vsk-crc.txt, and later verifies the files against that list, reporting every
changed, missing or unreadable file.

It is one self-contained executable that carries its own Python interpreter.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(VESK_DOWNLOAD_URL)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VESK_DOWNLOAD_URL})
endif()
# Depends is computed when the package is made (cmake/VeskDebDepends.cmake),
# from the executable and the native code it carries.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/VeskCPackProject.cmake CONTENT
  "set(VESK_DEB_BINARIES \"${CMAKE_BINARY_DIR}/vesk;${VESK_NATIVE_BINARIES}\")
include(\"${CMAKE_SOURCE_DIR}/cmake/VeskDebDepends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/VeskCPackProject.cmake)
include(CPack)
