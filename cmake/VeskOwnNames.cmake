# The names the tool gives its own files are defined once, in the
# application (app/vesk/ownfiles.py): the launcher is given its private
# folder's prefix and number of hexadecimal digits from there, so that the
# application recognises exactly what the launcher makes.
set(VESK_OWN_NAMES_SOURCE ${CMAKE_SOURCE_DIR}/app/vesk/ownfiles.py)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VESK_OWN_NAMES_SOURCE})
file(STRINGS ${VESK_OWN_NAMES_SOURCE} VESK_OWN_PREFIX_LINE REGEX "^PRIVATE_FOLDER_PREFIX = b\"[^\"]*\"$")
file(STRINGS ${VESK_OWN_NAMES_SOURCE} VESK_OWN_DIGITS_LINE REGEX "^PRIVATE_FOLDER_DIGITS = [0-9]+$")
string(REGEX REPLACE "^PRIVATE_FOLDER_PREFIX = b\"([^\"]*)\"$" "\\1" VESK_PRIVATE_FOLDER_PREFIX "${VESK_OWN_PREFIX_LINE}")
string(REGEX REPLACE "^PRIVATE_FOLDER_DIGITS = ([0-9]+)$" "\\1" VESK_PRIVATE_FOLDER_DIGITS "${VESK_OWN_DIGITS_LINE}")
if(NOT VESK_PRIVATE_FOLDER_PREFIX MATCHES "^\\.[A-Za-z0-9_-]+$" OR NOT VESK_PRIVATE_FOLDER_DIGITS GREATER 0)
  message(FATAL_ERROR "${VESK_OWN_NAMES_SOURCE}: no PRIVATE_FOLDER_PREFIX = b\".name-\" and "
                      "PRIVATE_FOLDER_DIGITS = N lines")
endif()
