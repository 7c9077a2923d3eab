# The kiv program: scripts, command-line code and the interactive prompt.
# Linked against the whole static library so that every standard library
# present in the build is opened by kivL_openlibs.  GNU readline gives the
# prompt line editing and history when it is installed.
option(KIV_READLINE "Use GNU readline in the kiv prompt when available" ON)
set(KIV_HAVE_READLINE OFF)
if(KIV_READLINE)
  find_path(READLINE_INCLUDE_DIR readline/readline.h)
  find_library(READLINE_LIBRARY readline)
  # The static archives when they are installed (with the terminal library
  # readline needs): a script run then does not pay for loading and binding
  # two shared libraries that only the prompt uses.
  find_library(READLINE_STATIC_LIBRARY NAMES libreadline.a)
  find_library(TINFO_STATIC_LIBRARY NAMES libtinfo.a libncurses.a)
  if(READLINE_STATIC_LIBRARY AND TINFO_STATIC_LIBRARY)
    set(READLINE_LIBRARY ${READLINE_STATIC_LIBRARY} ${TINFO_STATIC_LIBRARY})
  endif()
  if(READLINE_INCLUDE_DIR AND READLINE_LIBRARY)
    message(STATUS "kiv: line editing with ${READLINE_LIBRARY}")
    set(KIV_HAVE_READLINE ON)
  else()
    message(STATUS "kiv: GNU readline not found, plain line input")
  endif()
endif()

include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" KIV_LINK_RELR)

# kiv_add_program(name readline): the program as target `name`, with GNU
# readline or with plain line input (the tests build both prompts).
function(kiv_add_program name readline)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/programs/kiv.cpp
                 ${PROJECT_SOURCE_DIR}/programs/alloc.cpp
                 ${PROJECT_SOURCE_DIR}/programs/prompt.cpp)
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.24)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kiv_static>")
  else()
    target_link_libraries(${name} PRIVATE -Wl,--whole-archive kiv_static -Wl,--no-whole-archive)
    target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
    if(MATH_LIBRARY)
      target_link_libraries(${name} PRIVATE ${MATH_LIBRARY})
    endif()
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  # The program uses nothing of libgcc_s that must be shared: linked in, it
  # is one shared library less to load at every start.
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT KIV_SANITIZE)
    target_link_options(${name} PRIVATE -static-libgcc)
  endif()
  # Its ~1900 relative relocations (dispatch and function tables of a
  # position-independent program) packed as DT_RELR where the linker and C
  # library support it: the loader applies them in a fraction of the work.
  if(KIV_LINK_RELR)
    target_link_options(${name} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
  # Native modules loaded by the kiv program call the API in the program.
  if(KIV_POSIX)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  if(readline)
    target_compile_definitions(${name} PRIVATE KIV_USE_READLINE)
    target_include_directories(${name} PRIVATE ${READLINE_INCLUDE_DIR})
    target_link_libraries(${name} PRIVATE ${READLINE_LIBRARY})
  endif()
endfunction()

kiv_add_program(kiv ${KIV_HAVE_READLINE})
install(TARGETS kiv RUNTIME DESTINATION bin)
