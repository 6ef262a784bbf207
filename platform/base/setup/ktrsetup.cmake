# ktrsetup: makes a fresh system root usable (install folder and install key).
# Included at the end of the top-level configuration, when the registry is known.
if(TARGET ktrregistry)
  set(_setup_dir ${PROJECT_SOURCE_DIR}/platform/base/setup)
  add_executable(ktrsetup ${_setup_dir}/ktrsetup.cpp)
  target_link_libraries(ktrsetup PRIVATE ktrregistry ktrbase)
  ktr_test(ktrsetup_tests SOURCES ${_setup_dir}/tests/setup_test.cpp
           LIBS ktrregistry ktrbase)
  if(TARGET ktrsetup_tests)
    add_dependencies(ktrsetup_tests ktrsetup)
  endif()
endif()
