# What consumers find: a pkg-config file and a CMake package giving plinth::plinth.
include(CMakePackageConfigHelpers)

set(PLINTH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/plinth)

install(EXPORT plinthTargets NAMESPACE plinth:: DESTINATION ${PLINTH_CMAKE_DIR})
configure_package_config_file(cmake/plinthConfig.cmake.in
    ${PROJECT_BINARY_DIR}/plinthConfig.cmake INSTALL_DESTINATION ${PLINTH_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/plinthConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/plinthConfig.cmake ${PROJECT_BINARY_DIR}/plinthConfigVersion.cmake
    DESTINATION ${PLINTH_CMAKE_DIR})

# Relative to the .pc file, so the installed tree can be moved (or installed with --prefix).
set(PLINTH_PC_PREFIX "\${pcfiledir}")
string(REPLACE "/" ";" _plinth_pc_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(_part IN LISTS _plinth_pc_parts)
    string(APPEND PLINTH_PC_PREFIX "/..")
endforeach()
# liblog as this build found it: Debian keeps it in folders that neither the compiler nor the
# loader searches.
get_filename_component(_plinth_liblog_dir "${PLINTH_LIBLOG_LIBRARY}" DIRECTORY)
set(PLINTH_PC_LIBLOG "-I${PLINTH_LIBLOG_INCLUDE_DIR} -L${_plinth_liblog_dir} -llog")
if(PLINTH_LIBLOG_RPATH)
    string(APPEND PLINTH_PC_LIBLOG " -Wl,-rpath,${PLINTH_LIBLOG_RPATH}")
endif()
configure_file(cmake/plinth.pc.in ${PROJECT_BINARY_DIR}/plinth.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/plinth.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
