# Included at the end of the top-level directory (see CMakeLists.txt in this folder).
stub_add_test(NAME test_icon SOURCES ${CMAKE_CURRENT_LIST_DIR}/icon_test.cpp LIBS icon_art)
target_compile_definitions(test_icon PRIVATE
    STUB_ICON_FILE="${PROJECT_SOURCE_DIR}/res/stub.ico")
