# ktr_test(<name> [THREADED] [TIMEOUT <seconds>] SOURCES <files...> LIBS <targets...>)
# A GoogleTest program whose every test runs as its own ctest test, in its own
# temporary system root (the shared test main sets KTR_ROOT), so that ctest -j
# runs them side by side. THREADED marks the tests of components that run
# threads of their own: the ThreadSanitizer build (KTR_TSAN) builds and runs
# only these. TIMEOUT (default 300) is the bound of each test, for the few
# that move gigabytes.
function(ktr_test name)
  if(NOT KTR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "THREADED" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(KTR_TSAN AND NOT T_THREADED)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ktr_testmain GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # One variable only: gtest_discover_tests splits a list value into
  # separate property arguments, which cost the variables after the first and
  # the TIMEOUT behind them. The test main knows the source folder itself.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "KTR_BIN_DIR=${KTR_BIN_DIR}"
               TIMEOUT ${T_TIMEOUT})
endfunction()

# ktr_platform_library(<name> SOURCES <files...> LIBS <targets...>)
# A shared library of the platform layer: per-process state (the last error,
# the spooler's client side) must have one instance in a process.
function(ktr_platform_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} SHARED ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()

# ktr_bench(<name> SOURCES <files...> LIBS <targets...>): a Google Benchmark
# program, built with everything and run by hand, in the loopback-only mode.
function(ktr_bench name)
  if(NOT KTR_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark ktr_loopback_only)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
