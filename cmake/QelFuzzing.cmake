# Fuzz targets. Every tests/fuzz/<name>_fuzzer.cpp defines LLVMFuzzerTestOneInput,
# keeps its seed corpus in tests/fuzz/corpus/<name>/ and the inputs that once
# broke it in tests/fuzz/regressions/<name>/.
#
# Every build feeds each seed and each regression input through the target
# once (test <name>_fuzzer_replay): a CPU test in the normal and the sanitizer
# builds, a "fuzz" test in the libFuzzer build. With QEL_FUZZ (clang only) a
# second test, <name>_fuzzer, runs libFuzzer for a fixed number of inputs from
# a fixed seed over a scratch copy of both folders, so one commit always gets
# one verdict. Open-ended fuzzing is tools/fuzz.sh.
set(QEL_FUZZ_RUNS 10000 CACHE STRING "Inputs each fuzz target runs under ctest, seeds included")
set(QEL_FUZZ_SEED 1 CACHE STRING "libFuzzer seed of the fuzz targets under ctest")

function(qel_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SOURCE" "INPUTS;LIBS" ${ARGN})
  if(QEL_FUZZ)
    add_executable(${F_NAME} ${F_SOURCE})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_dependencies(qel_fuzzers ${F_NAME})
    set(work "${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_work")
    set(artifacts "${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_artifacts")
    set(options "-timeout=60 -rss_limit_mb=4096")
    set(env ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
    # Files given one by one are run once each; folders would be fuzzed.
    add_test(NAME ${F_NAME}_replay
      COMMAND ${env} sh -c "bin=\"$0\"; find \"$@\" -type f | sort | xargs -r \"$bin\" ${options}"
              $<TARGET_FILE:${F_NAME}> ${F_INPUTS})
    add_test(NAME ${F_NAME}
      COMMAND ${env} sh "${PROJECT_SOURCE_DIR}/tests/fuzz/run_fixed.sh" $<TARGET_FILE:${F_NAME}> "${work}" "${artifacts}"
              ${QEL_FUZZ_RUNS} ${QEL_FUZZ_SEED} ${F_INPUTS})
    set_tests_properties(${F_NAME}_replay ${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 900)
  else()
    add_executable(${F_NAME} ${F_SOURCE} "${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp")
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME} ${F_INPUTS})
    set_tests_properties(${F_NAME}_replay PROPERTIES LABELS "cpu;fuzz_replay" TIMEOUT 600)
  endif()
endfunction()
