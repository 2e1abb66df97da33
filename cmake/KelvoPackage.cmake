# The installed form of kelvo: the programs, the platform library for service authors and
# clients (shared and static, with its public headers, a CMake package and a pkg-config file),
# the man pages, an example policy, shell completion, the service manager's systemd units, and a
# .deb through CPack.
#
# Included from the top-level CMakeLists.txt after every target is defined, so that the library
# can be made from the sources of whatever platform targets exist.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KELVO_VERSION ${PROJECT_VERSION})
set(KELVO_SOVERSION 0)

# The headers a service author or client includes, relative to the source tree. They are
# installed under include/kelvo/ with these relative paths, so code written against the
# installed package includes "platform/ipc/Parcel.h" with -I<prefix>/include/kelvo. They may
# include only each other and the standard library: sockets and the wire stay private.
set(KELVO_PUBLIC_HEADERS
  platform/text/String16.h
  platform/text/String8.h
  platform/text/TextOutput.h
  platform/text/Vector.h
  platform/text/Unicode.h
  platform/ipc/RefCounted.h
  platform/ipc/Status.h
  platform/ipc/IBinder.h
  platform/ipc/Parcel.h
  platform/ipc/LocalBinder.h
  platform/ipc/ServiceHost.h
  platform/ipc/ServiceManager.h
)

# --- The platform library ------------------------------------------------------------------

# The sources of the platform's targets, as their own directories list them, so the library
# follows whatever the platform's CMake files say.
set(kelvo_library_sources)
set(kelvo_library_parts kelvo_text kelvo_ipc kelvo_server kelvo_host)
foreach(part ${kelvo_library_parts})
  get_target_property(part_sources ${part} SOURCES)
  get_target_property(part_dir ${part} SOURCE_DIR)
  foreach(source ${part_sources})
    if(NOT IS_ABSOLUTE ${source})
      set(source ${part_dir}/${source})
    endif()
    list(APPEND kelvo_library_sources ${source})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES kelvo_library_sources)

# Compiled once, position-independent, for both the shared and the static library. The
# programs keep linking the platform's own static targets.
add_library(kelvo_library_objects OBJECT ${kelvo_library_sources})
target_compile_options(kelvo_library_objects PRIVATE ${KELVO_WARNINGS})
target_include_directories(kelvo_library_objects PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(kelvo_library_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(kelvo_library_objects PRIVATE Threads::Threads)

# The targets are kelvo_shared and kelvo_static (the name kelvo is the tool's); both make a
# libkelvo and are exported as kelvo::kelvo and kelvo::kelvo_static.
add_library(kelvo_shared SHARED $<TARGET_OBJECTS:kelvo_library_objects>)
set_target_properties(kelvo_shared PROPERTIES EXPORT_NAME kelvo VERSION ${KELVO_VERSION}
                                              SOVERSION ${KELVO_SOVERSION})
add_library(kelvo_static STATIC $<TARGET_OBJECTS:kelvo_library_objects>)
set_target_properties(kelvo_static PROPERTIES EXPORT_NAME kelvo_static)
foreach(library kelvo_shared kelvo_static)
  set_target_properties(${library} PROPERTIES OUTPUT_NAME kelvo
                                              ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
                                              LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  target_include_directories(${library} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kelvo>)
  # The public headers use C++20 and start threads.
  target_compile_features(${library} PUBLIC cxx_std_20)
  target_link_libraries(${library} PUBLIC Threads::Threads)
endforeach()

# --- Install rules ------------------------------------------------------------------------

install(TARGETS kelvo kelvo-servicemanager kelvo-services
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(TARGETS kelvo_shared kelvo_static EXPORT kelvoTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvo)

foreach(header ${KELVO_PUBLIC_HEADERS})
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvo/${header_dir})
endforeach()

# CMake package: find_package(kelvo) gives kelvo::kelvo and kelvo::kelvo_static.
set(kelvo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kelvo)
install(EXPORT kelvoTargets NAMESPACE kelvo:: DESTINATION ${kelvo_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelvoConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/kelvoConfig.cmake
                              INSTALL_DESTINATION ${kelvo_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/kelvoConfigVersion.cmake
                                 VERSION ${KELVO_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/kelvoConfig.cmake
              ${CMAKE_BINARY_DIR}/package/kelvoConfigVersion.cmake
        DESTINATION ${kelvo_cmake_dir})

# Files that name the installation prefix, written at install time from a template for the
# prefix actually installed into (cmake --install --prefix P, or /usr inside the .deb).
function(kelvo_install_for_prefix template destination)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  install(CODE "
    set(KELVO_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(KELVO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(KELVO_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(KELVO_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(KELVO_VERSION \"${KELVO_VERSION}\")
    set(kelvo_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    message(STATUS \"Installing: \${kelvo_file}\")
    configure_file(\"${template}\" \"\${kelvo_file}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${kelvo_file}\")
  ")
endfunction()

kelvo_install_for_prefix(${PROJECT_SOURCE_DIR}/cmake/kelvo.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Man pages.
install(FILES ${PROJECT_SOURCE_DIR}/man/kelvo.1 ${PROJECT_SOURCE_DIR}/man/kelvo-services.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/kelvo-servicemanager.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/man/kelvo-policy.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

# The service manager's registration policy, as an example to copy into /etc/kelvo.
install(FILES ${PROJECT_SOURCE_DIR}/servicemanager/policy.conf.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Shell completion, where bash-completion and the distribution's zsh look for it.
install(FILES ${PROJECT_SOURCE_DIR}/completion/kelvo.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kelvo)
install(FILES ${PROJECT_SOURCE_DIR}/completion/_kelvo
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

# The service manager's systemd units, installed but not enabled: the socket holds the address
# and starts the service.
kelvo_install_for_prefix(${PROJECT_SOURCE_DIR}/systemd/kelvo-servicemanager.service.in
                         lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/systemd/kelvo-servicemanager.socket
        DESTINATION lib/systemd/system)

# --- Debian package -----------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvo)
set(CPACK_PACKAGE_VERSION ${KELVO_VERSION})
set(CPACK_PACKAGE_CONTACT "kelvo developers <kelvo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "object-based IPC: service manager, sample services, the kelvo tool and the platform library")
set(CPACK_PACKAGE_DESCRIPTION
    "A service manager daemon keeps a table of named service objects; processes publish
services and send numbered transactions to the objects they find. The package holds the
daemon, a sample service host, the kelvo command-line tool, and the platform library with
its headers, CMake package and pkg-config file.")
# Installed with DESTDIR and the prefix /usr, so that the files written at install time name
# /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
include(CPack)
