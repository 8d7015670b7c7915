# Compiler settings shared by every target: warnings are errors everywhere.
add_compile_options(-Wall -Wextra -Werror)

if(STUB_SANITIZE)
    if(WIN32)
        message(FATAL_ERROR "STUB_SANITIZE is for the host build only")
    endif()
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
    # Portable code speaks char16_t; the Windows boundary casts, which needs 16-bit wchar_t.
    add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
    # Everything is linked statically so no MinGW runtime DLL has to sit beside a program;
    # no link time stamp, so the same sources give the same bytes.
    add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp)
endif()

# Product code: no exceptions, no RTTI, small; on Windows no unwind tables either, since
# nothing in the stub unwinds. Tests and host tools do not use this.
function(stub_product_options target)
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti
        $<$<BOOL:${WIN32}>:-Os -malign-data=abi -ffunction-sections -fdata-sections
        -fno-asynchronous-unwind-tables>)
endfunction()
