# Build functions shared by the folders.

# The link of the three shared libraries: no undefined symbols, nothing
# exported but what the interface names (hide-std.map keeps the C++ library's
# inline code hidden), the version and the install.
function(phonebase_shared_library target version soversion)
  set_target_properties(${target} PROPERTIES VERSION ${version} SOVERSION ${soversion}
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/hide-std.map)
  target_link_options(${target} PRIVATE -Wl,--no-undefined
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/hide-std.map)
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# Sources are listed by hand. This stops the configure when a file matching
# PATTERN in the current folder is missing from the list that follows (of
# files, or of names without the extension), so a new file is never left
# out of the build unnoticed.
function(phonebase_check_listed pattern)
  file(GLOB found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  foreach(f ${found})
    get_filename_component(name ${f} NAME_WLE)
    if(NOT f IN_LIST ARGN AND NOT name IN_LIST ARGN)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${f} is not in the source list of "
                          "${CMAKE_CURRENT_LIST_FILE}: add it there")
    endif()
  endforeach()
endfunction()
