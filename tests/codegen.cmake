# The compiler tests compare listings of compiled chunks.
if(TARGET codegen_test AND TARGET kiv_listing)
  target_link_libraries(codegen_test PRIVATE kiv_listing)
endif()
