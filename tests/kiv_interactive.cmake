# Tests of the kiv program as people use it: command-line behaviour, and the
# interactive prompt driven through a pseudo-terminal, with GNU readline
# (when the program uses it) and with plain line input (kiv_plain, built for
# the test), since the two read lines and take Ctrl-C differently.
if(TARGET kiv)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    set(KIV_INTERACTIVE ${CMAKE_CURRENT_SOURCE_DIR}/interactive)
    add_test(NAME kiv.cli COMMAND ${Python3_EXECUTABLE} ${KIV_INTERACTIVE}/cli_test.py
                                  $<TARGET_FILE:kiv> ${PROJECT_VERSION})
    set(plain kiv)
    if(KIV_HAVE_READLINE)
      add_test(NAME kiv.interactive.readline
               COMMAND ${Python3_EXECUTABLE} ${KIV_INTERACTIVE}/pty_test.py $<TARGET_FILE:kiv>
                       ${PROJECT_VERSION} readline)
      kiv_add_program(kiv_plain OFF)
      set(plain kiv_plain)
    endif()
    add_test(NAME kiv.interactive.plain
             COMMAND ${Python3_EXECUTABLE} ${KIV_INTERACTIVE}/pty_test.py $<TARGET_FILE:${plain}>
                     ${PROJECT_VERSION} plain)
    set_tests_properties(kiv.cli kiv.interactive.plain PROPERTIES TIMEOUT 600)
    if(KIV_HAVE_READLINE)
      set_tests_properties(kiv.interactive.readline PROPERTIES TIMEOUT 600)
    endif()
  else()
    message(STATUS "python3 not found: the kiv program tests are skipped")
  endif()
endif()
