# add_bootstrap_stub(NAME
#     PAYLOAD_LIST <file>          payload list: one file name per line, '#' comments
#     SEARCH_DIRS <dir>...         where the listed files are looked up, first match wins
#     [TEMPLATE <target or file>]  the stub template (default: BOOTSTRAP_STUB_TEMPLATE)
#     [DEPENDS <target>...]        targets that produce payload files
#     [OUTPUT_DIRECTORY <dir>]
#     [NAME_CODE_PAGE <N>]         a payload made for the systems of ANSI code page N:
#                                  file names may be non-ASCII and are stored in N's bytes
#     [EXCLUDE_FROM_ALL])
# Makes the stub NAME.exe from a template with `stubtool build`: the template's code and
# resources as they were tested, and one payload record per listed file in a new resource
# section at a page multiple in the file. Nothing is compiled or linked. NAME is a custom
# target; its file is the target property STUB_FILE. As in CMake's own commands, relative
# paths of inputs (the list, the search directories, a template file) are taken from the
# calling directory's source directory, and a relative OUTPUT_DIRECTORY from its binary
# directory.
function(add_bootstrap_stub NAME)
    cmake_parse_arguments(S "EXCLUDE_FROM_ALL" "PAYLOAD_LIST;TEMPLATE;OUTPUT_DIRECTORY;NAME_CODE_PAGE"
        "SEARCH_DIRS;DEPENDS" ${ARGN})
    if(NOT S_PAYLOAD_LIST)
        message(FATAL_ERROR "add_bootstrap_stub(${NAME}): PAYLOAD_LIST is required")
    endif()
    if(NOT S_TEMPLATE)
        set(S_TEMPLATE ${BOOTSTRAP_STUB_TEMPLATE})
    endif()
    if(NOT S_TEMPLATE)
        message(FATAL_ERROR "add_bootstrap_stub(${NAME}): no TEMPLATE and no BOOTSTRAP_STUB_TEMPLATE")
    endif()
    set(template_depends)
    if(TARGET ${S_TEMPLATE})
        set(template_file $<TARGET_FILE:${S_TEMPLATE}>)
        set(template_depends ${S_TEMPLATE})
    else()
        cmake_path(ABSOLUTE_PATH S_TEMPLATE BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
            OUTPUT_VARIABLE template_file)
        set(template_depends ${template_file})
    endif()
    cmake_path(ABSOLUTE_PATH S_PAYLOAD_LIST BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        OUTPUT_VARIABLE list_path)
    set(out_dir ${CMAKE_CURRENT_BINARY_DIR})
    if(S_OUTPUT_DIRECTORY)
        cmake_path(ABSOLUTE_PATH S_OUTPUT_DIRECTORY BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
            OUTPUT_VARIABLE out_dir)
    endif()
    set(out ${out_dir}/${NAME}.exe)
    # stubtool runs in the binary directory, where a relative directory would name another.
    set(search_args)
    foreach(dir IN LISTS S_SEARCH_DIRS)
        cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
        list(APPEND search_args --search ${dir})
    endforeach()
    # Names other than ASCII only for a payload made for one code page, so the choice
    # stands in the build.
    if(S_NAME_CODE_PAGE)
        list(APPEND search_args --name-code-page ${S_NAME_CODE_PAGE})
    endif()

    # The depfile names every packed file, so a changed payload file rebuilds the stub.
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${STUBTOOL} build --template ${template_file} --list ${list_path}
                ${search_args} -o ${out} --depfile ${out}.d
        DEPFILE ${out}.d
        DEPENDS ${list_path} ${template_depends} ${STUBTOOL_TARGET} ${S_DEPENDS}
        COMMENT "Building the stub ${NAME}.exe from its template"
        VERBATIM)
    set(all ALL)
    if(S_EXCLUDE_FROM_ALL)
        set(all)
    endif()
    add_custom_target(${NAME} ${all} DEPENDS ${out})
    set_target_properties(${NAME} PROPERTIES STUB_FILE ${out})
endfunction()
