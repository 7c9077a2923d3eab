# Runs the example host (HOST) and fails unless it exits with 0 and prints
# exactly the text of EXPECTED.
execute_process(COMMAND ${HOST} bank.kiv OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(READ ${EXPECTED} want)
if(NOT rc EQUAL 0 OR NOT out STREQUAL want)
  message(FATAL_ERROR "example host: exit ${rc}\n--- output:\n${out}--- expected:\n${want}--- errors:\n${err}")
endif()
