# The installable package of a Windows build: the template, stubtool for the build machine,
# stubtool.exe, the download server with its systemd unit, and a CMake package config with add_bootstrap_stub, so that another project
# makes its stubs with find_package(BootstrapStub) alone. `cmake --install` writes the tree;
# cpack (scripts/package) packs it.
set(STUB_WINDOWS_STUBTOOL "" CACHE FILEPATH
    "The stubtool.exe the package carries (scripts/package gives the 64-bit one the tests run)")
set(STUB_TEMPLATE_DESTINATION share/bootstrap-stub)
set(STUB_TEMPLATE_NAME OstrelStub.exe)
set(config_dir lib/cmake/BootstrapStub)

install(PROGRAMS $<TARGET_FILE:OstrelStub> DESTINATION ${STUB_TEMPLATE_DESTINATION})
install(PROGRAMS ${STUBTOOL} ${STUBSERVER} DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/stubtool.1 ${PROJECT_SOURCE_DIR}/docs/man/stubserver.1
    DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/server/stubserver.service DESTINATION lib/systemd/system)
if(STUB_WINDOWS_STUBTOOL)
    install(PROGRAMS ${STUB_WINDOWS_STUBTOOL} DESTINATION bin)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/BootstrapStubConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/BootstrapStubConfig.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/BootstrapStubConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/BootstrapStubConfig.cmake
    ${CMAKE_BINARY_DIR}/package/BootstrapStubConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/BootstrapStub.cmake
    DESTINATION ${config_dir})

set(CPACK_PACKAGE_NAME BootstrapStub)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME ${STUB_ARCHITECTURE})
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
