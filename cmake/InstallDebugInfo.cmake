# Run at install time by the debug package's rule: copies the debug information of each file in
# kelvo_binaries (the unstripped programs and shared library of the build) to
# lib/debug/.build-id/NN/REST.debug under the prefix, where a debugger finds it by the build ID
# that the stripped file keeps.
foreach(binary ${kelvo_binaries})
  execute_process(COMMAND readelf -n "${binary}" OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${binary} has no build ID")
  endif()
  set(debug_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}")
  set(debug_file "${debug_dir}/${CMAKE_MATCH_2}.debug")
  message(STATUS "Installing: ${debug_file}")
  file(MAKE_DIRECTORY "${debug_dir}")
  execute_process(COMMAND objcopy --only-keep-debug --compress-debug-sections=zlib "${binary}"
                          "${debug_file}" COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${debug_file}")
endforeach()
