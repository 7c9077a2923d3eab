# The compiler tests compare listings of compiled chunks.
if(TARGET codegen_test AND TARGET kiv_listing)
  target_link_libraries(codegen_test PRIVATE kiv_listing)
endif()
if(TARGET zz_h4dump_test)
  target_link_libraries(zz_h4dump_test PRIVATE kiv_listing)
endif()
