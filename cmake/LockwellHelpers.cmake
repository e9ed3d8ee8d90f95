# lockwell_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [DEPENDS target ...]
#                   [PROPERTIES name value ...])
# One GoogleTest executable; every test case becomes its own ctest test. DEPENDS names the
# programs the suite starts (lockwell, lockwell-relay), built before it. The default label is
# "unit" (fast, no outside services); suites that need the keyring, a relay process, a display
# or a browser carry their own label so scripts/test can run them in the right environment.
function(lockwell_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;DEPENDS;PROPERTIES" ${ARGN})
  if(NOT LOCKWELL_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  target_compile_definitions(${T_NAME} PRIVATE
    LOCKWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LOCKWELL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Suites that drive windows share one X display (and a window manager), so they run alone.
  set(_serial FALSE)
  if("gui" IN_LIST T_LABELS)
    set(_serial TRUE)
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}" RUN_SERIAL ${_serial} ${T_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Libraries every fuzz target and benchmark may link: whatever components exist.
function(lockwell_register_library lib)
  set_property(GLOBAL APPEND PROPERTY LOCKWELL_LIBRARIES ${lib})
endfunction()
