# Bytecode listing shared by the compiler program and the tests.
add_library(kiv_listing STATIC ${CMAKE_CURRENT_LIST_DIR}/listing.cpp)
target_link_libraries(kiv_listing PUBLIC kiv_internal)
target_include_directories(kiv_listing PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(kiv_listing PRIVATE -Wall -Wextra)
