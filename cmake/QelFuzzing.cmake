# Fuzz targets. Every tests/fuzz/<name>_fuzzer.cpp defines LLVMFuzzerTestOneInput
# and keeps its seed corpus in tests/fuzz/corpus/<name>/.
#
# With QEL_FUZZ (clang only) each becomes a libFuzzer program, and a ctest test
# labelled "fuzz" runs it for QEL_FUZZ_SECONDS over a scratch copy of its seeds.
# Without it each becomes a replay program that feeds every seed through the
# same entry point once: a CPU test in the normal and the sanitizer builds.
set(QEL_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz target runs under ctest")

function(qel_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SOURCE;CORPUS" "LIBS" ${ARGN})
  if(QEL_FUZZ)
    add_executable(${F_NAME} ${F_SOURCE})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_dependencies(qel_fuzzers ${F_NAME})
    set(work "${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_work")
    set(artifacts "${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_artifacts/")
    add_test(NAME ${F_NAME}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
              sh -c "rm -rf '${work}' && mkdir -p '${work}' '${artifacts}' && exec \"$0\" -max_total_time=${QEL_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix='${artifacts}' '${work}' '${F_CORPUS}'"
              $<TARGET_FILE:${F_NAME}>)
    set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
  else()
    add_executable(${F_NAME} ${F_SOURCE} "${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp")
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    add_test(NAME ${F_NAME}_seeds COMMAND ${F_NAME} "${F_CORPUS}")
    set_tests_properties(${F_NAME}_seeds PROPERTIES LABELS "cpu;fuzz_seeds" TIMEOUT 600)
  endif()
endfunction()
