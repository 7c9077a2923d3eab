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

# Native modules: with dynamic loading, a few small libraries built from
# tests/package/native_*.c into cmodules/ are required and opened by
# tests/package/native.kiv.  The module library is built under several
# names, one for each rule that turns a module name into a file name and
# an open function.
if(KIV_POSIX AND TARGET kiv)
  set(KIV_CMODULE_DIR ${CMAKE_CURRENT_BINARY_DIR}/cmodules)
  function(kiv_test_module target source output)
    get_filename_component(subdir "${output}" DIRECTORY)
    get_filename_component(name "${output}" NAME)
    add_library(${target} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/package/${source})
    set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME ${name}
                          LIBRARY_OUTPUT_DIRECTORY ${KIV_CMODULE_DIR}/${subdir})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  endfunction()
  kiv_test_module(kivtest_cmod native_module.c cmod)
  kiv_test_module(kivtest_a native_module.c a)
  kiv_test_module(kivtest_sub_inner native_module.c sub/inner)
  kiv_test_module(kivtest_v2_cmod native_module.c v2-cmod)
  kiv_test_module(kivtest_cmod_v2 native_module.c cmod-v2)
  kiv_test_module(kivtest_nofunc native_nofunc.c nofunc)
  kiv_test_module(kivtest_provider native_provider.c provider)
  kiv_test_module(kivtest_needsym native_needsym.c needsym)
  add_test(NAME package.native
           COMMAND kiv -e "dofile[[${CMAKE_CURRENT_SOURCE_DIR}/scripts/check.kiv]]"
                   ${CMAKE_CURRENT_SOURCE_DIR}/package/native.kiv ${KIV_CMODULE_DIR}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/scripts)
  set_tests_properties(package.native PROPERTIES TIMEOUT 600)
  # package.loadlib while memory runs out: the library is closed with the state
  add_executable(package_native_memfail_test ${CMAKE_CURRENT_SOURCE_DIR}/package/native_memfail_test.c)
  set_target_properties(package_native_memfail_test PROPERTIES LINKER_LANGUAGE C)
  target_link_libraries(package_native_memfail_test PRIVATE kiv_shared ${CMAKE_DL_LIBS})
  target_compile_options(package_native_memfail_test PRIVATE -Wall -Wextra)
  add_test(NAME package.native_memfail COMMAND package_native_memfail_test ${KIV_CMODULE_DIR}/cmod.so)
endif()
