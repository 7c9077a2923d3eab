# The kiv program: scripts, command-line code and the interactive prompt.
# Linked against the whole static library so that every standard library
# present in the build is opened by kivL_openlibs.  GNU readline gives the
# prompt line editing and history when it is installed.
add_executable(kiv ${CMAKE_CURRENT_LIST_DIR}/kiv.cpp ${CMAKE_CURRENT_LIST_DIR}/alloc.cpp)
if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.24)
  target_link_libraries(kiv PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kiv_static>")
else()
  target_link_libraries(kiv PRIVATE -Wl,--whole-archive kiv_static -Wl,--no-whole-archive)
  target_link_libraries(kiv PRIVATE ${CMAKE_DL_LIBS})
  if(MATH_LIBRARY)
    target_link_libraries(kiv PRIVATE ${MATH_LIBRARY})
  endif()
endif()
target_include_directories(kiv PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(kiv PRIVATE ${KIV_WARNINGS})

option(KIV_READLINE "Use GNU readline in the kiv prompt when available" ON)
if(KIV_READLINE)
  find_path(READLINE_INCLUDE_DIR readline/readline.h)
  find_library(READLINE_LIBRARY readline)
  if(READLINE_INCLUDE_DIR AND READLINE_LIBRARY)
    message(STATUS "kiv: line editing with ${READLINE_LIBRARY}")
    target_compile_definitions(kiv PRIVATE KIV_USE_READLINE)
    target_include_directories(kiv PRIVATE ${READLINE_INCLUDE_DIR})
    target_link_libraries(kiv PRIVATE ${READLINE_LIBRARY})
  else()
    message(STATUS "kiv: GNU readline not found, plain line input")
  endif()
endif()

install(TARGETS kiv RUNTIME DESTINATION bin)
