# The installed form of kelvo: the programs, the platform library for service authors and
# clients (shared and static, with its public headers, a CMake package and a pkg-config file),
# the man pages, an example policy, shell completion, the service manager's systemd units, and
# through CPack the Debian packages kelvo (programs), libkelvo0 (shared library), libkelvo-dev
# (the rest of the library) and kelvo-dbg (the debug information of the first two, whose
# binaries are stripped).
#
# Included from the top-level CMakeLists.txt after every target is defined, so that the library
# can be made from the sources of whatever platform targets exist.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KELVO_VERSION ${PROJECT_VERSION})
set(KELVO_SOVERSION 0)
# Who answers for the packages: their Maintainer field, the copyright file and the changelog.
set(KELVO_MAINTAINER "kelvo maintainers <maintainers@users.noreply.c-seed-2187b3da.example>"
    CACHE STRING "The maintainer named in the Debian packages")

# The public headers, the exported symbols and the documents for service authors.
include(${CMAKE_CURRENT_LIST_DIR}/KelvoInterface.cmake)

# --- The platform library ------------------------------------------------------------------

# The objects of the platform's own static libraries, which the programs link too: the
# platform is compiled once (position-independent, with hidden visibility: see
# platform/CMakeLists.txt), whatever its CMake files list.
set(kelvo_library_objects)
foreach(part kelvo_text kelvo_ipc kelvo_server kelvo_host)
  list(APPEND kelvo_library_objects $<TARGET_OBJECTS:${part}>)
endforeach()

# The targets are kelvo_shared and kelvo_static (the name kelvo is the tool's); both make a
# libkelvo and are exported as kelvo::kelvo and kelvo::kelvo_static. The shared library
# exports what cmake/libkelvo.map lets through of the symbols marked KELVO_EXPORT.
add_library(kelvo_shared SHARED ${kelvo_library_objects})
set_target_properties(kelvo_shared PROPERTIES EXPORT_NAME kelvo VERSION ${KELVO_VERSION}
                                              SOVERSION ${KELVO_SOVERSION}
                                              LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/libkelvo.map)
target_link_options(kelvo_shared PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/libkelvo.map -Wl,--no-undefined)
add_library(kelvo_static STATIC ${kelvo_library_objects})
set_target_properties(kelvo_static PROPERTIES EXPORT_NAME kelvo_static)
# The watching thread of death watchers is made through a weak reference, so that a program of
# ours that makes no thread is not made to carry the code of threads; a program linked with the
# installed static library always gets it.
target_link_options(kelvo_static INTERFACE -Wl,--undefined=pthread_create)
foreach(library kelvo_shared kelvo_static)
  set_target_properties(${library} PROPERTIES OUTPUT_NAME kelvo
                                              ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
                                              LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  add_dependencies(${library} kelvo_installed_headers)
  target_include_directories(${library} INTERFACE
    $<BUILD_INTERFACE:${KELVO_HEADERS_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # The public headers use C++20 and start threads.
  target_compile_features(${library} PUBLIC cxx_std_20)
  target_link_libraries(${library} PUBLIC Threads::Threads)
endforeach()

# --- Install rules ------------------------------------------------------------------------
#
# Each file belongs to one component, which is one Debian package: tools (kelvo), runtime
# (libkelvo0), development (libkelvo-dev) and debug (kelvo-dbg). Files that only a package has
# (its copyright file and changelog, the lintian overrides, the debug information, a stripped
# static library) are EXCLUDE_FROM_ALL: CPack installs each component on its own and gets them,
# cmake --install of everything does not.

set(KELVO_PROGRAMS kelvo kelvo-servicemanager kelvo-services kelvo-names kelvo-session kelvo-probe)
install(TARGETS ${KELVO_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# The interface compiler is a tool of the development package, exported as kelvo::ifc for
# kelvo_add_interface (cmake/kelvoConfig.cmake.in).
set_target_properties(kelvo-ifc PROPERTIES EXPORT_NAME ifc)
install(TARGETS kelvo-ifc EXPORT kelvoTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT development)

install(TARGETS kelvo_shared kelvo_static EXPORT kelvoTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# The packaged static library keeps its symbols but not its debug information, as a
# distribution ships it; the shared library's goes to the debug package.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                                      --enable-deterministic-archives
                                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libkelvo.a\"
                              COMMAND_ERROR_IS_FATAL ANY)"
        COMPONENT development EXCLUDE_FROM_ALL)

# The debug information of what the packages strip: the programs and the shared library.
set(kelvo_binaries)
foreach(target ${KELVO_PROGRAMS} kelvo_shared)
  list(APPEND kelvo_binaries "$<TARGET_FILE:${target}>")
endforeach()
install(CODE "set(kelvo_binaries \"${kelvo_binaries}\")
              include(\"${PROJECT_SOURCE_DIR}/cmake/InstallDebugInfo.cmake\")"
        COMPONENT debug EXCLUDE_FROM_ALL)

# CMake package: find_package(kelvo) gives kelvo::kelvo and kelvo::kelvo_static.
set(kelvo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kelvo)
install(EXPORT kelvoTargets NAMESPACE kelvo:: DESTINATION ${kelvo_cmake_dir}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelvoConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/kelvoConfig.cmake
                              INSTALL_DESTINATION ${kelvo_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/kelvoConfigVersion.cmake
                                 VERSION ${KELVO_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/kelvoConfig.cmake
              ${CMAKE_BINARY_DIR}/package/kelvoConfigVersion.cmake
        DESTINATION ${kelvo_cmake_dir} COMPONENT development)

# Files that name the installation prefix, written at install time from a template for the
# prefix actually installed into (cmake --install --prefix P, or /usr inside the .deb).
function(kelvo_install_for_prefix template destination component)
  install(CODE "
    set(kelvo_template \"${template}\")
    set(kelvo_destination \"${destination}\")
    set(KELVO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(KELVO_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(KELVO_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(KELVO_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
    set(KELVO_VERSION \"${KELVO_VERSION}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallForPrefix.cmake\")
  " COMPONENT ${component})
endfunction()

kelvo_install_for_prefix(${PROJECT_SOURCE_DIR}/cmake/kelvo.pc.in ${CMAKE_INSTALL_LIBDIR}/pkgconfig
                         development)

# Man pages, compressed as man reads them and a distribution ships them; -n keeps the name
# and time out, so the same page always compresses to the same bytes.
set(KELVO_MAN_PAGES kelvo.1 kelvo-services.1 kelvo-names.1 kelvo-session.1
                    kelvo-servicemanager.8 kelvo-policy.conf.5 kelvo-ifc.1 kelvo-probe.1)
# The compiler's page goes with the compiler, in the development package.
set(kelvo_development_pages kelvo-ifc.1)
set(kelvo_compressed_pages)
foreach(page ${KELVO_MAN_PAGES})
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/man/${page} > ${compressed}
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
  list(APPEND kelvo_compressed_pages ${compressed})
  string(REGEX REPLACE ".*\\." "" section ${page})
  set(component tools)
  if(page IN_LIST kelvo_development_pages)
    set(component development)
  endif()
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endforeach()
add_custom_target(kelvo_man_pages ALL DEPENDS ${kelvo_compressed_pages})

# The service manager's registration policy, as an example to copy into /etc/kelvo.
install(FILES ${PROJECT_SOURCE_DIR}/servicemanager/policy.conf.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)

# Shell completion, where bash-completion and the distribution's zsh look for it.
install(FILES ${PROJECT_SOURCE_DIR}/completion/kelvo.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kelvo
        COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/completion/kelvo-probe.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kelvo-probe
        COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/completion/_kelvo ${PROJECT_SOURCE_DIR}/completion/_kelvo-probe
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tools)

# The service manager's systemd units, from systemd/NAME or a template systemd/NAME.in:
# installed but not enabled, the socket holding the address and starting the service. The
# package enables and starts them, and stops and disables them when it goes.
set(KELVO_SYSTEMD_UNITS kelvo-servicemanager.socket kelvo-servicemanager.service)
foreach(unit ${KELVO_SYSTEMD_UNITS})
  set(source ${PROJECT_SOURCE_DIR}/systemd/${unit})
  if(EXISTS ${source}.in)
    set(source ${source}.in)
  endif()
  kelvo_install_for_prefix(${source} lib/systemd/system tools)
endforeach()

# --- Debian packages ----------------------------------------------------------------------

# What every package carries in its own documentation directory.
set(kelvo_deb_dir ${CMAKE_BINARY_DIR}/deb-control)
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/copyright.in ${kelvo_deb_dir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/changelog.in ${kelvo_deb_dir}/changelog @ONLY)
add_custom_command(OUTPUT ${kelvo_deb_dir}/changelog.gz
                   COMMAND gzip -9nc ${kelvo_deb_dir}/changelog > ${kelvo_deb_dir}/changelog.gz
                   DEPENDS ${kelvo_deb_dir}/changelog VERBATIM)
add_custom_target(kelvo_changelog ALL DEPENDS ${kelvo_deb_dir}/changelog.gz)

set(kelvo_package_of_tools kelvo)
set(kelvo_package_of_runtime libkelvo${KELVO_SOVERSION})
set(kelvo_package_of_development libkelvo-dev)
set(kelvo_package_of_debug kelvo-dbg)
foreach(component tools runtime development debug)
  install(FILES ${kelvo_deb_dir}/copyright ${kelvo_deb_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${kelvo_package_of_${component}}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${kelvo_package_of_${component}})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/kelvo.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kelvo
        COMPONENT tools EXCLUDE_FROM_ALL)

# The maintainer scripts of kelvo: they enable and start every unit on installation, and stop
# and disable them on removal, as the standard systemd helpers do.
list(JOIN KELVO_SYSTEMD_UNITS " " KELVO_UNITS)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/${script}.in ${kelvo_deb_dir}/tools/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${kelvo_deb_dir}/tools/${script})
endforeach()
# The library's package says which package provides libkelvo.so.N from which version on
# (shlibs), and lets the ldconfig trigger run ldconfig once after all packages are unpacked. It
# has no maintainer scripts: a postinst and a postrm are named, though they do not exist (CPack
# warns), because otherwise CPack writes its own that call ldconfig directly.
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/shlibs.in ${kelvo_deb_dir}/runtime/shlibs @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${kelvo_deb_dir}/runtime/shlibs
    ${PROJECT_SOURCE_DIR}/cmake/deb/triggers ${kelvo_deb_dir}/runtime/postinst
    ${kelvo_deb_dir}/runtime/postrm)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools runtime development debug)
set(CPACK_PACKAGE_NAME kelvo)
set(CPACK_DEBIAN_PACKAGE_SOURCE kelvo)
set(CPACK_PACKAGE_VERSION ${KELVO_VERSION})
set(CPACK_PACKAGE_CONTACT ${KELVO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELVO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "object-based IPC: service manager, sample services and the kelvo tool
A service manager daemon keeps a table of named service objects; processes
publish services and send numbered transactions to the objects they find.
.
This package holds the service manager kelvo-servicemanager and its systemd
unit, the sample service host kelvo-services, the kelvo command-line tool
that lists, checks and calls services, kelvo-probe, which shows the
interfaces of services that describe themselves and calls their methods by
name, kelvo-names for shell completion, and kelvo-session, which runs a
command beside a private service manager.")
# The maintainer scripts call the standard systemd helpers.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "object-based IPC platform library of kelvo
The platform library of kelvo: UTF-16 strings and console streams, parcels,
reference-counted object references, transactions over Unix-domain sockets,
service hosts and the client of the service manager.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "object-based IPC platform library of kelvo (development files)
The platform library of kelvo: UTF-16 strings and console streams, parcels,
reference-counted object references, transactions over Unix-domain sockets,
service hosts and the client of the service manager.
.
This package holds the headers, the static library, the CMake package, the
pkg-config file and the interface compiler kelvo-ifc for writing services and
clients.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_COMPONENT_DEBUG_DESCRIPTION
    "debug symbols of kelvo and libkelvo0
The debug information of the programs in kelvo and of the shared library in
libkelvo0, whose binaries are stripped. Debuggers find it by build ID.")
set(CPACK_COMPONENT_DEBUG_DEPENDS tools runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Installed with DESTDIR and the prefix /usr, so that the files written at install time name
# /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies on the system's libraries from dpkg-shlibdeps, for the packages with binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SHLIBDEPS OFF)
# The binaries stripped as they are installed; their debug information is in kelvo-dbg.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
include(CPack)
