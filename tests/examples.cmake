# The programs of examples/, each run by a test (example.<name>) that
# compares its output with tests/examples/<name>.out.  They run from
# examples/, as a reader would run them.  example.host builds the C host of
# examples/host against an installed Kiv through its CMake package.
if(TARGET kiv)
  set(KIV_EXAMPLES ${PROJECT_SOURCE_DIR}/examples)
  set(KIV_EXAMPLE_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/examples)
  foreach(name hello classes pipeline serialize wordfreq)
    set(args)
    if(name STREQUAL "wordfreq")
      set(args ${KIV_EXAMPLE_TESTS}/words.txt 12)
    endif()
    string(REPLACE ";" "|" command "$<TARGET_FILE:kiv>;${name}.kiv;${args}")
    add_test(NAME example.${name}
             COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${command}" -DDIR=${KIV_EXAMPLES}
                     -DEXPECTED=${KIV_EXAMPLE_TESTS}/${name}.out
                     -P ${KIV_EXAMPLE_TESTS}/check_example.cmake)
  endforeach()
endif()

set(KIV_EXAMPLE_HOST_FLAGS "")
if(KIV_SANITIZE)
  set(KIV_EXAMPLE_HOST_FLAGS "-fsanitize=address,undefined")
endif()
add_test(NAME example.host
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/example-host
                 -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/examples/host -DCC=${CMAKE_C_COMPILER}
                 "-DHOST_FLAGS=${KIV_EXAMPLE_HOST_FLAGS}"
                 "-DCOMMAND=${CMAKE_CURRENT_BINARY_DIR}/example-host/build/host|script.kiv"
                 -DDIR=${PROJECT_SOURCE_DIR}/examples/host
                 -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/examples/host.out
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/examples/check_host.cmake)
# Installing writes the build tree's install manifest: one install at a time.
set_tests_properties(example.host PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
