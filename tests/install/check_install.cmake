# Installs the build tree into a scratch prefix, then builds and runs the
# host of host.c against it: once with the flags from pkg-config (and its
# C++ form host.cpp, through the installed kiv.hpp) and once as the CMake
# project of consumer/ using find_package(Kiv) (both targets).
#   -DBUILD_DIR= -DWORK_DIR= -DSOURCE_DIR= -DCC= -DCXX= -DKIV_VERSION= [-DHOST_FLAGS=]
include(${CMAKE_CURRENT_LIST_DIR}/check_host.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
foreach(f include/kiv.h include/kivaux.h include/kivlibs.h include/kivconf.h include/kiv.hpp lib/libkiv.a
        lib/pkgconfig/kiv.pc lib/cmake/Kiv/KivConfig.cmake lib/cmake/Kiv/KivConfigVersion.cmake
        share/man/man1/kiv.1 share/man/man1/kivc.1)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
if(EXISTS ${BUILD_DIR}/kiv AND NOT EXISTS ${prefix}/bin/kiv)
  message(FATAL_ERROR "not installed: bin/kiv")
endif()
if(EXISTS ${BUILD_DIR}/kivc AND NOT EXISTS ${prefix}/bin/kivc)
  message(FATAL_ERROR "not installed: bin/kivc")
endif()
file(GLOB shared ${prefix}/lib/libkiv.so*)
if(NOT shared)
  message(FATAL_ERROR "not installed: lib/libkiv.so")
endif()

separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS}")

# 1. pkg-config, in the form the README shows: the run path comes from the
# package's libdir, as the prefix is outside the loader's search path.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs kiv OUTPUT_VARIABLE pcflags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND pkg-config --variable=libdir kiv OUTPUT_VARIABLE pclibdir
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
execute_process(COMMAND ${CC} ${host_flags} ${SOURCE_DIR}/host.c ${pcflags}
                        -Wl,-rpath,${pclibdir} -o ${WORK_DIR}/host_pkgconfig
                COMMAND_ERROR_IS_FATAL ANY)
check_output(${WORK_DIR}/host_pkgconfig "pkg-config host")
# the same through the installed C++ header
execute_process(COMMAND ${CXX} -std=c++17 ${host_flags} ${SOURCE_DIR}/host.cpp ${pcflags}
                        -Wl,-rpath,${pclibdir} -o ${WORK_DIR}/host_cpp
                COMMAND_ERROR_IS_FATAL ANY)
check_output(${WORK_DIR}/host_cpp "pkg-config C++ host (kiv.hpp)")

# 2. find_package(Kiv)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer
                        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC}
                        -DCMAKE_CXX_COMPILER=${CXX}
                        -DKIV_VERSION=${KIV_VERSION} -DHOST_SOURCE=${SOURCE_DIR}/host.c
                        "-DHOST_FLAGS=${HOST_FLAGS}"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer OUTPUT_QUIET
                COMMAND_ERROR_IS_FATAL ANY)
check_output(${WORK_DIR}/consumer/host "find_package host (Kiv::kiv)")
check_output(${WORK_DIR}/consumer/host_static "find_package host (Kiv::kiv_static)")
