# add_bootstrap_stub(NAME
#     PAYLOAD_LIST <file>          payload list: one file name per line, '#' comments
#     SEARCH_DIRS <dir>...         where the listed files are looked up, first match wins
#     [ICON <file.ico>]            the executable's icon (group 25491)
#     [DEPENDS <target>...]        targets that produce payload files
#     [OUTPUT_DIRECTORY <dir>])
# Builds a stub executable NAME.exe that carries the listed files as payload records,
# the failure report's strings and the manifest, for the architecture of this build.
function(add_bootstrap_stub NAME)
    cmake_parse_arguments(S "" "PAYLOAD_LIST;ICON;OUTPUT_DIRECTORY" "SEARCH_DIRS;DEPENDS" ${ARGN})
    if(NOT S_PAYLOAD_LIST)
        message(FATAL_ERROR "add_bootstrap_stub(${NAME}): PAYLOAD_LIST is required")
    endif()
    get_filename_component(list_path ${S_PAYLOAD_LIST} ABSOLUTE)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.stub)
    set(search_args)
    foreach(dir IN LISTS S_SEARCH_DIRS)
        list(APPEND search_args --search ${dir})
    endforeach()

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
    target_link_options(${NAME} PRIVATE -municode -mwindows -s -Wl,--gc-sections)
    if(S_OUTPUT_DIRECTORY)
        set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${S_OUTPUT_DIRECTORY})
    endif()
endfunction()
