# Shared by the host-project tests: check_output(exe what) runs a host
# built from host.c and fails unless it printed what host.c computes.
#   KIV_VERSION: major.minor of the Kiv being tested
set(expected "42 Kiv ${KIV_VERSION}")

function(check_output exe what)
  execute_process(COMMAND ${exe} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(STRIP "${out}" out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "${what}: exit ${rc}, output '${out}', errors '${err}'")
  endif()
  message(STATUS "${what}: ${out}")
endfunction()
