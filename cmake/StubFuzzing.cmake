# Every library a fuzz target links is instrumented for coverage too, so the fuzzer sees
# the paths it takes in the code under test, not only in the target's own file.
add_compile_options(-fsanitize=fuzzer-no-link)

# stub_add_fuzzer(NAME name SOURCES ... LIBS ...)
# A libFuzzer target, built with clang under ASan and UBSan. Each also becomes a ctest test
# that replays its committed seed corpus (tests/fuzz/corpus/NAME), so a fixed finding stays
# fixed; scripts/fuzz runs the real campaigns.

function(stub_add_fuzzer)
    cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(fuzz_${F_NAME} ${F_SOURCES})
    target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_LIBS})
    target_compile_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz_${F_NAME}_seeds
        COMMAND fuzz_${F_NAME} -runs=0 ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_NAME})
endfunction()
