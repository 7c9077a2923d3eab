# Bytecode listing shared by the compiler program and the tests.
add_library(kiv_listing STATIC ${CMAKE_SOURCE_DIR}/programs/listing.cpp)
target_link_libraries(kiv_listing PUBLIC kiv_internal)
target_include_directories(kiv_listing PUBLIC ${CMAKE_SOURCE_DIR}/programs)
target_compile_options(kiv_listing PRIVATE -Wall -Wextra)
