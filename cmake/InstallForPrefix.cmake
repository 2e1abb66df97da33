# Run at install time by the rules of kelvo_install_for_prefix: writes kelvo_template, a file
# that names the installation prefix or a man page, for the prefix actually installed into, into
# kelvo_destination under it. The KELVO_* directories come from the build.
set(KELVO_PREFIX "${CMAKE_INSTALL_PREFIX}")
get_filename_component(kelvo_name "${kelvo_template}" NAME)
string(REGEX REPLACE "\\.in$" "" kelvo_name "${kelvo_name}")
set(kelvo_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${kelvo_destination}/${kelvo_name}")
message(STATUS "Installing: ${kelvo_file}")
configure_file("${kelvo_template}" "${kelvo_file}" @ONLY)
# man finds pages by itself under /usr and /usr/local only: elsewhere a man:PAGE(SECTION)
# reference becomes the page's path, so that a unit installed there still verifies.
if(NOT KELVO_PREFIX MATCHES "^/usr(/local)?/?$")
  file(READ "${kelvo_file}" kelvo_text)
  string(REGEX REPLACE "man:([^ ()]+)\\(([0-9])\\)"
                       "file://${KELVO_PREFIX}/${KELVO_MANDIR}/man\\2/\\1.\\2.gz"
                       kelvo_text "${kelvo_text}")
  file(WRITE "${kelvo_file}" "${kelvo_text}")
endif()
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kelvo_file}")
