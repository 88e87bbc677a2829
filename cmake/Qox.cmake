# Build helpers shared by every module.
#
# qox_add_module(NAME [DEPS mod...] [LIBS target...])
#   A static library qox_NAME from every *.cpp of the calling folder except
#   *_main.cpp files (program entries). DEPS name other modules, LIBS any
#   other link target. Headers are included as "NAME/header.h" from native/src.
#
# qox_add_test(NAME [SOURCES f...] [DEPS mod...] [LIBS target...] [STANDALONE]
#              [UNSANITIZED "Suite.Test:..."] [LEAKS_UNJUDGED "why"]
#              [APART Suite...])
#   A GoogleTest executable (default sources: every *.cpp of the calling
#   folder) registered with CTest under the test name NAME. A STANDALONE
#   suite links its DEPS alone: not the test support, not the program.
#   UNSANITIZED names the tests that skip themselves under the sanitizers
#   (each says why in its code): a build without them registers those again
#   as NAME_unsanitized, labelled "unsanitized", and `unsanitized_checks`
#   builds the suite, so that the test command runs them there alone.
#   Under the sanitizers every suite has leak detection on, except one that
#   says with LEAKS_UNJUDGED why its leaks cannot be judged.
#   APART names GoogleTest suites of the executable registered on their own,
#   as NAME_Suite (long suites of real programs), so that they run beside
#   the rest and each has its own time limit.

# A dropped result of a [[nodiscard]] function (every save answers a Status)
# is an error, not a warning: a writer cannot lose its failure unseen.
set(QOX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Werror=unused-result)

# Headers that nearly every file includes, directly or through the records:
# precompiled once per build (qox_pch, and qox_test_pch with GoogleTest for
# the suites) instead of parsed again by every file.
set(QOX_PCH_HEADERS <nlohmann/json.hpp> <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <thread> <vector>)

function(qox_apply_common target)
  # -pthread everywhere, as the GLib-based libraries ask for it too: one set
  # of flags, so that the precompiled headers fit every file.
  target_compile_options(${target} PRIVATE ${QOX_WARNINGS} -pthread)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/native/src)
  if(QOX_SANITIZE)
    # Without the "vptr" check: it tells a live object by writing its memory
    # to a pipe it opens, so a process out of descriptors (a state the tests
    # bring about on purpose) or under heavy load gets a false "invalid vptr";
    # the address sanitizer still catches the freed objects it is meant for.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined -fno-sanitize=vptr)
  endif()
  if(TARGET qox_pch AND NOT target STREQUAL "qox_pch" AND NOT target STREQUAL "qox_test_pch")
    target_precompile_headers(${target} REUSE_FROM qox_pch)
  endif()
endfunction()

# The two precompiled-header owners; called once, before any module.
function(qox_add_precompiled_headers)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/qox_pch.cpp CONTENT "// Owns the precompiled headers.\n")
  add_library(qox_pch STATIC ${PROJECT_BINARY_DIR}/qox_pch.cpp)
  qox_apply_common(qox_pch)
  target_link_libraries(qox_pch PUBLIC nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(qox_pch PRIVATE ${QOX_PCH_HEADERS})
  if(QOX_BUILD_TESTS)
    add_library(qox_test_pch STATIC ${PROJECT_BINARY_DIR}/qox_pch.cpp)
    qox_apply_common(qox_test_pch)
    target_compile_options(qox_test_pch PRIVATE -Wno-error=unused-result)
    target_link_libraries(qox_test_pch PUBLIC nlohmann_json::nlohmann_json Threads::Threads GTest::gtest GTest::gmock)
    target_precompile_headers(qox_test_pch PRIVATE ${QOX_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# Fails the configure step unless DEPS of module NAME are exactly the other
# modules whose headers its files include: none missing, none left over, so
# the declared graph (and the floors in docs/layout.md) cannot drift from
# what the code includes.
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
  set(included)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/.*" "\\1" used "${line}")
      if(used STREQUAL name OR NOT used IN_LIST modules)
        continue()
      endif()
      list(APPEND included ${used})
      if(used IN_LIST deps)
        continue()
      endif()
      get_filename_component(fname ${f} NAME)
      list(APPEND wrong "${fname} includes ${used}/")
    endforeach()
  endforeach()
  foreach(d ${deps})
    # qox_http and qox_credentials are libraries inside platform/.
    if(d IN_LIST modules AND NOT d IN_LIST included)
      list(APPEND wrong "DEPS names ${d}, which no file includes")
    endif()
  endforeach()
  if(wrong)
    list(JOIN wrong "\n  " text)
    message(FATAL_ERROR "module ${name}: DEPS and includes differ:\n  ${text}")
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

# qox_test_environment(TEST [LEAKS_UNJUDGED] [VAR=value...])
#   The environment of a registered test: QOX_TEST=1, the pairs given, and
#   under the sanitizers their options (leak detection on unless
#   LEAKS_UNJUDGED). The programs a test starts (the tool server, the relay)
#   inherit them and are judged the same way.
function(qox_test_environment test)
  cmake_parse_arguments(E "LEAKS_UNJUDGED" "" "" ${ARGN})
  set(env "QOX_TEST=1" ${E_UNPARSED_ARGUMENTS})
  if(QOX_SANITIZE)
    if(E_LEAKS_UNJUDGED)
      set(leaks 0)
    else()
      set(leaks 1)
    endif()
    list(APPEND env "ASAN_OPTIONS=detect_leaks=${leaks}:detect_stack_use_after_return=0"
         "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  endif()
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}")
endfunction()

if(QOX_BUILD_TESTS AND NOT QOX_SANITIZE AND NOT TARGET unsanitized_checks)
  add_custom_target(unsanitized_checks)
endif()

function(qox_add_test name)
  if(NOT QOX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "STANDALONE" "UNSANITIZED;LEAKS_UNJUDGED" "SOURCES;DEPS;LIBS;APART" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${T_SOURCES})
  qox_apply_common(${name})
  set_property(TARGET ${name} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM qox_test_pch)
  # A test may leave the status of its own set-up unchecked; what the
  # program writes is held to it above.
  target_compile_options(${name} PRIVATE -Wno-error=unused-result)
  set(deps)
  foreach(d ${T_DEPS})
    list(APPEND deps qox_${d})
  endforeach()
  if(T_STANDALONE)
    # Needs neither the test support nor the program: builds from its own
    # modules alone.
    target_link_libraries(${name} PRIVATE ${deps} ${T_LIBS} qox_threads_end GTest::gtest GTest::gtest_main GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${deps} ${T_LIBS} qox_testsupport qox_threads_end GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
      QOX_EXE="$<TARGET_FILE:qox-util>"
      QOX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QOX_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_dependencies(${name} qox-util)
  endif()
  set(registered ${name})
  set(rest)
  foreach(suite ${T_APART})
    add_test(NAME ${name}_${suite} COMMAND ${name} --gtest_filter=${suite}.*)
    list(APPEND registered ${name}_${suite})
    list(APPEND rest ${suite}.*)
  endforeach()
  if(rest)
    list(JOIN rest ":" rest)
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=-${rest})
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  foreach(test ${registered})
    set_tests_properties(${test} PROPERTIES TIMEOUT 600)
    if(T_LEAKS_UNJUDGED)
      qox_test_environment(${test} LEAKS_UNJUDGED)
    else()
      qox_test_environment(${test})
    endif()
  endforeach()
  if(NOT QOX_SANITIZE AND T_UNSANITIZED)
    add_test(NAME ${name}_unsanitized COMMAND ${name} --gtest_filter=${T_UNSANITIZED})
    set_tests_properties(${name}_unsanitized PROPERTIES TIMEOUT 600 LABELS unsanitized)
    qox_test_environment(${name}_unsanitized)
    add_dependencies(unsanitized_checks ${name})
  endif()
endfunction()
