# The GB2312 code page of the virtual phone, generated from the build
# machine's iconv. When cross-compiling, the generator runs through the
# emulator (the target's C library brings its own conversion modules).
add_executable(gen_codepage ${CMAKE_CURRENT_LIST_DIR}/gen_codepage.cpp)

set(PHONEBASE_CODEPAGE_FILE ${PHONEBASE_RESOURCE_BUILD_DIR}/GB2312.be.codepage)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(_gen_codepage_run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:gen_codepage>)
else()
  set(_gen_codepage_run $<TARGET_FILE:gen_codepage>)
endif()
add_custom_command(
  OUTPUT ${PHONEBASE_CODEPAGE_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PHONEBASE_RESOURCE_BUILD_DIR}
  COMMAND ${_gen_codepage_run} ${PHONEBASE_CODEPAGE_FILE}
  DEPENDS gen_codepage
  COMMENT "Generating GB2312.be.codepage"
  VERBATIM)
add_custom_target(codepage DEPENDS ${PHONEBASE_CODEPAGE_FILE})
add_dependencies(resources codepage)
install(FILES ${PHONEBASE_CODEPAGE_FILE} DESTINATION ${PHONEBASE_RESOURCE_INSTALL_DIR})

# The virtual phone's font "/mini-boot/resource/simpFont.dob": ASCII and
# the GB2312 characters from Debian's GNU Unifont.
find_file(PHONEBASE_UNIFONT_HEX unifont.hex PATHS /usr/share/unifont NO_DEFAULT_PATH)
if(NOT PHONEBASE_UNIFONT_HEX)
  message(FATAL_ERROR "GNU Unifont (unifont.hex) not found: run sh tools/setup-deps.sh")
endif()
add_executable(gen_font ${CMAKE_CURRENT_LIST_DIR}/gen_font.cpp)
target_link_libraries(gen_font PRIVATE fontbuilder)
set(PHONEBASE_FONT_FILE ${PHONEBASE_RESOURCE_BUILD_DIR}/simpFont.dob)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(_gen_font_run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:gen_font>)
else()
  set(_gen_font_run $<TARGET_FILE:gen_font>)
endif()
add_custom_command(
  OUTPUT ${PHONEBASE_FONT_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PHONEBASE_RESOURCE_BUILD_DIR}
  COMMAND ${_gen_font_run} ${PHONEBASE_UNIFONT_HEX} ${PHONEBASE_FONT_FILE}
  DEPENDS gen_font ${PHONEBASE_UNIFONT_HEX}
  COMMENT "Generating simpFont.dob"
  VERBATIM)
add_custom_target(font DEPENDS ${PHONEBASE_FONT_FILE})
add_dependencies(resources font)
install(FILES ${PHONEBASE_FONT_FILE} DESTINATION ${PHONEBASE_RESOURCE_INSTALL_DIR})
