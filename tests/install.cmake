# Host projects: install into a scratch prefix and build a C host against it
# through pkg-config and through find_package(Kiv) (install.host), and
# build the same CMake host with this source tree pulled in by
# add_subdirectory (install.subproject).
set(KIV_INSTALL_HOST_FLAGS "")
if(KIV_SANITIZE)
  set(KIV_INSTALL_HOST_FLAGS "-fsanitize=address,undefined")
endif()
set(KIV_HOST_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
add_test(NAME install.host
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-test
                 -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install
                 -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER}
                 -DKIV_VERSION=${KIV_HOST_VERSION}
                 "-DHOST_FLAGS=${KIV_INSTALL_HOST_FLAGS}"
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.cmake)
set_tests_properties(install.host PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)

cmake_host_system_information(RESULT KIV_HOST_JOBS QUERY NUMBER_OF_LOGICAL_CORES)
add_test(NAME install.subproject
         COMMAND ${CMAKE_COMMAND} -DKIV_SOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/subproject-test
                 -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install
                 -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER}
                 -DKIV_VERSION=${KIV_HOST_VERSION} -DJOBS=${KIV_HOST_JOBS}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_subproject.cmake)
set_tests_properties(install.subproject PROPERTIES TIMEOUT 600)
