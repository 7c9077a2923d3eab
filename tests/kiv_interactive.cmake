# Tests of the kiv program as people use it: command-line behaviour, and the
# interactive prompt driven through a pseudo-terminal.
if(TARGET kiv)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME kiv.cli
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/interactive/cli_test.py
                     $<TARGET_FILE:kiv>)
    add_test(NAME kiv.interactive
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/interactive/pty_test.py
                     $<TARGET_FILE:kiv>)
    set_tests_properties(kiv.cli kiv.interactive PROPERTIES TIMEOUT 600)
  else()
    message(STATUS "python3 not found: the kiv program tests are skipped")
  endif()
endif()
