# hollin-changeset-bench: cost of one "getChangeSet" of the editor's backend with many devices (never a test).
if(TARGET hollin-core)
  add_executable(hollin-changeset-bench ${CMAKE_CURRENT_LIST_DIR}/hollin_changeset_bench.cpp)
  set_target_properties(hollin-changeset-bench PROPERTIES AUTOMOC OFF)
  lumeko_target_defaults(hollin-changeset-bench)
  target_link_libraries(hollin-changeset-bench PRIVATE hollin-core)
endif()
