# Runs one program of examples/ and fails unless its standard output is
# the expected text and it exits with status 0.
#   -DCOMMAND=<program|args...> -DDIR=<working directory> -DEXPECTED=<file>
string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command} WORKING_DIRECTORY ${DIR}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(READ ${EXPECTED} want)
if(NOT rc EQUAL 0 OR NOT out STREQUAL want)
  message(FATAL_ERROR "exit ${rc}\n--- output\n${out}--- expected\n${want}--- errors\n${err}")
endif()
