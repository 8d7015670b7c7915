# The real sample setup and updater programs, started under wine64 the way the stub
# starts them. wine shows the Linux root as drive Z:, which is where the test finds the
# programs.
stub_add_test(NAME wintest_sample_programs WINDOWS_ONLY
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_programs_test.cpp
    LIBS sample_support shell32)
target_compile_definitions(wintest_sample_programs PRIVATE
    SAMPLE_BIN_DIR=L"Z:${CMAKE_BINARY_DIR}/sample-bin")
add_dependencies(wintest_sample_programs sample_payload)
