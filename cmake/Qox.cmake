# Build helpers shared by every module.
#
# qox_add_module(NAME [DEPS mod...] [LIBS target...])
#   A static library qox_NAME from every *.cpp of the calling folder except
#   *_main.cpp files (program entries). DEPS name other modules, LIBS any
#   other link target. Headers are included as "NAME/header.h" from native/src.
#
# qox_add_test(NAME [SOURCES f...] [DEPS mod...] [LIBS target...])
#   A GoogleTest executable (default sources: every *.cpp of the calling
#   folder) registered with CTest under the test name NAME.

# A dropped result of a [[nodiscard]] function (every save answers a Status)
# is an error, not a warning: a writer cannot lose its failure unseen.
set(QOX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Werror=unused-result)

function(qox_apply_common target)
  target_compile_options(${target} PRIVATE ${QOX_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/native/src)
  if(QOX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# Fails the configure step when a file of module NAME includes a header of
# another module that DEPS does not name, so the declared graph (and the
# floors in docs/layout.md) cannot drift from what the code includes.
function(qox_check_includes name)
  set(deps ${ARGN})
  file(GLOB module_lists ${PROJECT_SOURCE_DIR}/native/src/*/CMakeLists.txt)
  set(modules)
  foreach(f ${module_lists})
    get_filename_component(dir ${f} DIRECTORY)
    get_filename_component(mod ${dir} NAME)
    list(APPEND modules ${mod})
  endforeach()
  file(GLOB files ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(wrong)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/.*" "\\1" used "${line}")
      if(used STREQUAL name OR NOT used IN_LIST modules OR used IN_LIST deps)
        continue()
      endif()
      get_filename_component(fname ${f} NAME)
      list(APPEND wrong "${fname} includes ${used}/")
    endforeach()
  endforeach()
  if(wrong)
    list(JOIN wrong "\n  " text)
    message(FATAL_ERROR "module ${name} includes modules its DEPS do not name:\n  ${text}")
  endif()
endfunction()

function(qox_add_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS" ${ARGN})
  qox_check_includes(${name} ${M_DEPS})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  add_library(qox_${name} STATIC ${srcs})
  qox_apply_common(qox_${name})
  set(deps)
  foreach(d ${M_DEPS})
    list(APPEND deps qox_${d})
  endforeach()
  target_link_libraries(qox_${name} PUBLIC ${deps} ${M_LIBS} nlohmann_json::nlohmann_json Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QOX_MODULES qox_${name})
endfunction()

function(qox_add_test name)
  if(NOT QOX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${T_SOURCES})
  qox_apply_common(${name})
  # A test may leave the status of its own set-up unchecked; what the
  # program writes is held to it above.
  target_compile_options(${name} PRIVATE -Wno-error=unused-result)
  set(deps)
  foreach(d ${T_DEPS})
    list(APPEND deps qox_${d})
  endforeach()
  target_link_libraries(${name} PRIVATE ${deps} ${T_LIBS} qox_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    QOX_EXE="$<TARGET_FILE:qox-util>"
    QOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QOX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(${name} qox-util)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "QOX_TEST=1")
endfunction()
