# add_bootstrap_stub(NAME
#     PAYLOAD_LIST <file>          payload list: one file name per line, '#' comments
#     SEARCH_DIRS <dir>...         where the listed files are looked up, first match wins
#     [ICON <file.ico>]            the executable's icon (group 25491)
#     [DEPENDS <target>...]        targets that produce payload files
#     [OUTPUT_DIRECTORY <dir>]
#     [NAME_CODE_PAGE <N>])        a payload made for the systems of ANSI code page N:
#                                  file names may be non-ASCII and are stored in N's bytes
# Builds a stub executable NAME.exe that carries the listed files as payload records,
# the failure report's strings and the manifest, for the architecture of this build, linked
# without the C run-time library and with its resource section at a page multiple in the
# file.
function(add_bootstrap_stub NAME)
    cmake_parse_arguments(S "" "PAYLOAD_LIST;ICON;OUTPUT_DIRECTORY;NAME_CODE_PAGE"
        "SEARCH_DIRS;DEPENDS" ${ARGN})
    if(NOT S_PAYLOAD_LIST)
        message(FATAL_ERROR "add_bootstrap_stub(${NAME}): PAYLOAD_LIST is required")
    endif()
    get_filename_component(list_path ${S_PAYLOAD_LIST} ABSOLUTE)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.stub)
    set(search_args)
    foreach(dir IN LISTS S_SEARCH_DIRS)
        list(APPEND search_args --search ${dir})
    endforeach()
    # Names other than ASCII only for a payload made for one code page, so the choice
    # stands in the build.
    if(S_NAME_CODE_PAGE)
        list(APPEND search_args --name-code-page ${S_NAME_CODE_PAGE})
    endif()

    # The packer lists every file it packed in a depfile, so a changed payload file repacks.
    add_custom_command(
        OUTPUT ${work}/payload.rc
        COMMAND ${STUBTOOL} pack --list ${list_path} ${search_args} --out ${work}
                --depfile ${work}/payload.d
        DEPFILE ${work}/payload.d
        DEPENDS ${list_path} ${STUBTOOL_TARGET} ${S_DEPENDS}
        COMMENT "Packing the payload of ${NAME}"
        VERBATIM)

    set(icon_line "")
    if(S_ICON)
        get_filename_component(icon_path ${S_ICON} ABSOLUTE)
        set(icon_line "IDI_STUB_ICON ICON \"${icon_path}\"")
    endif()
    file(CONFIGURE OUTPUT ${work}/stub.rc CONTENT [[
#include "resource_ids.h"
#include "strings.rc"
LANGUAGE 0, 0
@icon_line@
#include "payload.rc"
]] @ONLY)
    set_source_files_properties(${work}/stub.rc PROPERTIES
        OBJECT_DEPENDS "${work}/payload.rc;${S_ICON};${PROJECT_SOURCE_DIR}/res/strings.rc;${PROJECT_SOURCE_DIR}/res/stub.manifest")

    add_executable(${NAME} WIN32 ${work}/stub.rc)
    target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/res ${work})
    target_link_libraries(${NAME} PRIVATE stub_program)
    stub_link_without_crt(${NAME})
    # The resource section, which holds the payload, at a page multiple in the file, so a
    # loader can map the payload from the file rather than copy it (wine copies any section
    # that is not). Before any signing: the move changes file offsets.
    add_dependencies(${NAME} ${STUBTOOL_TARGET})
    add_custom_command(TARGET ${NAME} POST_BUILD
        COMMAND ${STUBTOOL} align $<TARGET_FILE:${NAME}> -o $<TARGET_FILE:${NAME}>
        VERBATIM)
    if(S_OUTPUT_DIRECTORY)
        set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${S_OUTPUT_DIRECTORY})
    endif()
endfunction()

# stub_link_without_crt(TARGET)
# Links the Windows GUI program TARGET as the stub is linked: without the C run-time library,
# its start-up and its initialiser lists. StubEntry (driver/process_entry_win.cpp) is the
# entry point and calls the program's wWinMain; the memory functions the compiler calls and
# std::nothrow come from common/runtime_support_win.cpp, the compiler's other helpers (stack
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
