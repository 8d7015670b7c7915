# add_stub_template(NAME [ICON <file.ico>] [SOURCES <file>...] [OUTPUT_DIRECTORY <dir>])
# Links the stub's code with the failure report's strings, the manifest and, when given, the
# icon (group 25491), and no payload: the template that `stubtool build` makes stubs from.
# SOURCES are linked in ahead of the stub's libraries (tests put a call table there).
# Its resource section is followed only by the relocations, so a payload can be attached
# without moving any code.
function(add_stub_template NAME)
    cmake_parse_arguments(T "" "ICON;OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.template)
    set(icon_line "")
    if(T_ICON)
        get_filename_component(icon_path ${T_ICON} ABSOLUTE)
        set(icon_line "IDI_STUB_ICON ICON \"${icon_path}\"")
    endif()
    file(CONFIGURE OUTPUT ${work}/template.rc CONTENT [[
#include "resource_ids.h"
#include "strings.rc"
LANGUAGE 0, 0
@icon_line@
]] @ONLY)
    set_source_files_properties(${work}/template.rc PROPERTIES
        OBJECT_DEPENDS "${T_ICON};${PROJECT_SOURCE_DIR}/res/strings.rc;${PROJECT_SOURCE_DIR}/res/stub.manifest")
    add_executable(${NAME} WIN32 ${work}/template.rc ${T_SOURCES})
    target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/res ${PROJECT_SOURCE_DIR})
    target_link_libraries(${NAME} PRIVATE stub_program)
    stub_link_without_crt(${NAME})
    if(T_OUTPUT_DIRECTORY)
        set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${T_OUTPUT_DIRECTORY})
    endif()
endfunction()

# stub_link_without_crt(TARGET)
# Links the Windows GUI program TARGET as the stub is linked: without the C run-time library,
# its start-up and its initialiser lists. StubEntry (stub/driver/process_entry_win.cpp) is the
# entry point and calls the program's wWinMain; the memory functions the compiler calls and
# std::nothrow come from stub/common/runtime_support_win.cpp, the compiler's other helpers (stack
# probes, 64-bit division on i686) from libgcc. Unused sections are dropped and the symbols
# stripped. The link map, TARGET's file name with ".map" appended, lets a check see
# every input section that went in.
function(stub_link_without_crt target)
    # i686 C names carry a leading underscore, x86_64 ones do not.
    set(entry StubEntry)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(entry _StubEntry)
    endif()
    target_link_libraries(${target} PRIVATE stub_runtime)
    target_link_options(${target} PRIVATE -nostdlib -s -Wl,--gc-sections
        -Wl,--subsystem,windows -Wl,-e,${entry} -Wl,-Map=$<TARGET_FILE:${target}>.map)
endfunction()
