# Installation: the shared and static libraries, the public headers, a
# pkg-config file and a CMake package exporting Kiv::kiv (the shared library)
# and Kiv::kiv_static.  The kiv program installs itself (programs/kiv.cmake),
# the kivc compiler beside it here; the top-level CMakeLists.txt includes
# this file after both.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kiv)

# The math library is found by its full path at build time; an installed
# tree names it by its link name so that the package does not depend on
# the build machine's paths.
if(MATH_LIBRARY)
  foreach(t kiv_shared kiv_static)
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    list(TRANSFORM libs REPLACE "^${MATH_LIBRARY}$"
         "$<BUILD_INTERFACE:${MATH_LIBRARY}>$<INSTALL_INTERFACE:m>")
    set_target_properties(${t} PROPERTIES INTERFACE_LINK_LIBRARIES "${libs}")
  endforeach()
endif()

set_target_properties(kiv_shared PROPERTIES EXPORT_NAME kiv)
set_target_properties(kiv_static PROPERTIES EXPORT_NAME kiv_static)

install(TARGETS kiv_shared kiv_static EXPORT KivTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS kivc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

file(GLOB KIV_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${KIV_PUBLIC_HEADERS} ${PROJECT_SOURCE_DIR}/include/kiv.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT KivTargets NAMESPACE Kiv:: DESTINATION ${KIV_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KivConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/KivConfig.cmake
                              INSTALL_DESTINATION ${KIV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KivConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KivConfig.cmake ${PROJECT_BINARY_DIR}/KivConfigVersion.cmake
        DESTINATION ${KIV_INSTALL_CMAKEDIR})

# pkg-config: paths relative to the file's own place, so the tree can be
# installed under any prefix (cmake --install --prefix) and moved.
file(RELATIVE_PATH KIV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KIV_PC_TO_PREFIX "${KIV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kiv.pc.in ${PROJECT_BINARY_DIR}/kiv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kiv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Manual pages of the programs.
install(FILES ${PROJECT_SOURCE_DIR}/docs/kiv.1 ${PROJECT_SOURCE_DIR}/docs/kivc.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
