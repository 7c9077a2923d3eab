# Installation test: install into a scratch prefix and build a C host
# against it through pkg-config and through find_package(Kiv).
set(KIV_INSTALL_HOST_FLAGS "")
if(KIV_SANITIZE)
  set(KIV_INSTALL_HOST_FLAGS "-fsanitize=address,undefined")
endif()
add_test(NAME install.host
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-test
                 -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install
                 -DCC=${CMAKE_C_COMPILER} "-DHOST_FLAGS=${KIV_INSTALL_HOST_FLAGS}"
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.cmake)
set_tests_properties(install.host PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
