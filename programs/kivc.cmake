# The kivc program: compiles source files to a binary chunk and lists
# bytecode.  It reads compiled prototypes, so it links the library's
# internal view (through the listing code) rather than the public one.
add_executable(kivc ${CMAKE_CURRENT_LIST_DIR}/kivc.cpp)
target_link_libraries(kivc PRIVATE kiv_listing)
target_compile_options(kivc PRIVATE ${KIV_WARNINGS})
