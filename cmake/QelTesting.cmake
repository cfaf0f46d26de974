# qel_add_gtest(NAME <name> SOURCES <files...> LIBS <targets...> [CPU] [SANITIZED] [LABELS <labels...>]
#               [TIMEOUT <seconds>])
# Registers a GoogleTest program with ctest. Tests marked CPU touch no GPU and
# also run in the sanitizer build; the others are skipped there, except those
# marked SANITIZED, which run on the software device in both builds.
find_package(GTest REQUIRED)
include(GoogleTest)

function(qel_add_gtest)
  cmake_parse_arguments(T "CPU;SANITIZED" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(QEL_SANITIZE AND NOT T_CPU AND NOT T_SANITIZED)
    # Keep the target so callers can still configure it; it is neither built nor run.
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(labels ${T_LABELS})
  if(T_CPU)
    list(APPEND labels cpu)
  else()
    list(APPEND labels gpu)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()
