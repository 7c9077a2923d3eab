# Builds the host project of consumer/ with Kiv's source tree pulled in by
# add_subdirectory, then runs its hosts (Kiv::kiv and Kiv::kiv_static).
# Kiv is compiled without optimisation: only the build's wiring is tested.
#   -DKIV_SOURCE_DIR= -DWORK_DIR= -DSOURCE_DIR= -DCC= -DCXX= -DKIV_VERSION= -DJOBS=
include(${CMAKE_CURRENT_LIST_DIR}/check_host.cmake)
file(REMOVE_RECURSE ${WORK_DIR})

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}
                        -DKIV_SOURCE_DIR=${KIV_SOURCE_DIR} -DCMAKE_BUILD_TYPE=
                        -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
                        -DHOST_SOURCE=${SOURCE_DIR}/host.c
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
# Kiv's own tests stay out of a host's build unless the host asks for them.
file(STRINGS ${WORK_DIR}/CMakeCache.txt tests_option REGEX "^KIV_TESTS:")
if(NOT tests_option STREQUAL "KIV_TESTS:BOOL=OFF")
  message(FATAL_ERROR "in a host's build KIV_TESTS should default to OFF: '${tests_option}'")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} -j ${JOBS} --target host host_static
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
check_output(${WORK_DIR}/host "add_subdirectory host (Kiv::kiv)")
check_output(${WORK_DIR}/host_static "add_subdirectory host (Kiv::kiv_static)")
