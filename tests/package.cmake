# Tests of the package library outside the script runner: the kiv program's
# module paths and -l/-E run as child processes with controlled
# environments, and (with dynamic loading) native modules built here.
if(TARGET kiv)
  add_executable(package_env_test ${CMAKE_CURRENT_SOURCE_DIR}/package/env_test.c)
  set_target_properties(package_env_test PROPERTIES LINKER_LANGUAGE C)
  target_link_libraries(package_env_test PRIVATE kiv_shared)
  target_compile_options(package_env_test PRIVATE -Wall -Wextra)
  add_test(NAME package.env
           COMMAND package_env_test $<TARGET_FILE:kiv> ${CMAKE_CURRENT_SOURCE_DIR}/scripts/package/tree)
  set_tests_properties(package.env PROPERTIES TIMEOUT 600)
endif()
