# Writes one public header as it is installed, include/kelvo/<Name>.h: the platform headers it
# includes become <kelvo/Name.h>, the one folder they are all installed in. Run as
#   cmake -DSOURCE=<platform header> -DTARGET=<installed header> -P InstalledHeader.cmake
file(READ "${SOURCE}" text)
string(REGEX REPLACE "#include \"platform/([a-z]+/)*([A-Za-z0-9_]+\\.h)\"" "#include <kelvo/\\2>"
       text "${text}")
if(text MATCHES "#include \"")
  message(FATAL_ERROR "${SOURCE} includes a header that is not the platform's")
endif()
file(WRITE "${TARGET}.new" "${text}")
file(COPY_FILE "${TARGET}.new" "${TARGET}" ONLY_IF_DIFFERENT)
file(REMOVE "${TARGET}.new")
