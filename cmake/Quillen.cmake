# Shared helpers for the folders' CMakeLists.

# quillen_add_tests(LABEL <label> DIR <tests folder> LIBS <libs...>)
# Every <dir>/*_test.cpp becomes its own GoogleTest executable, labelled <label>,
# so one broken test file never keeps the others from building.
function(quillen_add_tests)
  cmake_parse_arguments(ARG "" "LABEL;DIR" "LIBS;EXTRA_SOURCES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  foreach(source ${test_sources})
    get_filename_component(name ${source} NAME_WE)
    set(target ${ARG_LABEL}_${name})
    add_executable(${target} ${source} ${ARG_EXTRA_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} quillen_testing GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      QUILLEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      QUILLEN_BINARY_DIR="${CMAKE_BINARY_DIR}"
      QUILLEN_STAGE_DIR="${QUILLEN_STAGE}")
    if(QUILLEN_SANITIZE STREQUAL "thread")
      set(sanitizer_environment ENVIRONMENT_MODIFICATION
        "TSAN_OPTIONS=string_append: suppressions=${CMAKE_SOURCE_DIR}/cmake/thread-sanitizer.supp")
    else()
      set(sanitizer_environment)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${ARG_LABEL} ${sanitizer_environment}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# quillen_stage_program(<target> bin|libexec): place a program where the installed layout puts it.
function(quillen_stage_program target where)
  if(where STREQUAL "bin")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUILLEN_STAGE_BIN})
  else()
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUILLEN_STAGE_LIBEXEC})
  endif()
endfunction()

# quillen_add_fuzzers(LABEL <label> DIR <fuzz folder> LIBS <libs...>)
# With -DQUILLEN_FUZZ=ON (clang), every <dir>/*_fuzz.cpp becomes a libFuzzer target
# <label>_<file>; never part of the default build or of ctest.
function(quillen_add_fuzzers)
  if(NOT QUILLEN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;DIR" "LIBS" ${ARGN})
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${ARG_DIR}/*_fuzz.cpp)
  foreach(source ${fuzz_sources})
    get_filename_component(name ${source} NAME_WE)
    set(target ${ARG_LABEL}_${name})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} quillen_testing)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endfunction()
