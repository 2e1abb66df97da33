# The library as service authors meet it: its public headers, installed as include/kelvo/<Name>.h
# and included as <kelvo/Name.h>; what libkelvo.so exports (cmake/libkelvo.map); and the pages
# and example for authors, installed under share/doc/kelvo. Included from KelvoPackage.cmake.

# The headers a service author or client includes, as they are in the source tree. They may
# include only each other and the standard library: sockets and the wire stay private.
set(KELVO_PUBLIC_HEADERS
  platform/Export.h
  platform/text/String16.h
  platform/text/String8.h
  platform/text/TextOutput.h
  platform/text/Vector.h
  platform/text/Unicode.h
  platform/ipc/RefCounted.h
  platform/ipc/Status.h
  platform/ipc/IBinder.h
  platform/ipc/ListenerSet.h
  platform/ipc/PendingCall.h
  platform/ipc/UniqueFd.h
  platform/ipc/SharedRegion.h
  platform/ipc/Parcel.h
  platform/ipc/host/LocalBinder.h
  platform/ipc/host/ServiceHost.h
  platform/ipc/ServiceManager.h
  platform/ipc/ServiceWatcher.h
)

# Each written into build/include/kelvo/ as it is installed, with its includes of the others
# as <kelvo/Name.h>; the library's targets give build/include to whatever links them in the
# build tree, and include/ under the prefix once installed.
set(KELVO_HEADERS_DIR ${CMAKE_BINARY_DIR}/include)
set(kelvo_installed_headers)
foreach(header ${KELVO_PUBLIC_HEADERS})
  get_filename_component(name ${header} NAME)
  set(installed ${KELVO_HEADERS_DIR}/kelvo/${name})
  add_custom_command(OUTPUT ${installed}
                     COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/${header}
                             -DTARGET=${installed} -P ${PROJECT_SOURCE_DIR}/cmake/InstalledHeader.cmake
                     DEPENDS ${PROJECT_SOURCE_DIR}/${header}
                             ${PROJECT_SOURCE_DIR}/cmake/InstalledHeader.cmake
                     VERBATIM)
  list(APPEND kelvo_installed_headers ${installed})
endforeach()
add_custom_target(kelvo_installed_headers ALL DEPENDS ${kelvo_installed_headers})
install(FILES ${kelvo_installed_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvo
        COMPONENT development)

# For service authors: the page on writing a service and its client, the pages it links to
# (the interface language, the bytes on the sockets and how the platform is built), and the two examples it walks
# through, which build against the installed package as it stands.
install(FILES ${PROJECT_SOURCE_DIR}/docs/services.md ${PROJECT_SOURCE_DIR}/docs/wire-format.md
              ${PROJECT_SOURCE_DIR}/docs/design.md ${PROJECT_SOURCE_DIR}/docs/interfaces.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/counter ${PROJECT_SOURCE_DIR}/examples/settings
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)
