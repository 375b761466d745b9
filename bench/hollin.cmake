# hollin-changeset-bench: cost of one "getChangeSet" of the editor's backend with many devices (never a test).
if(TARGET hollin-core)
  add_executable(hollin-changeset-bench ${CMAKE_CURRENT_LIST_DIR}/hollin_changeset_bench.cpp)
  set_target_properties(hollin-changeset-bench PROPERTIES AUTOMOC OFF)
  lumeko_target_defaults(hollin-changeset-bench)
  target_link_libraries(hollin-changeset-bench PRIVATE hollin-core)
endif()

# hollin-loadfile-bench: "loadFile"/"saveFile" of 1 and 8 MiB through the headless program (never a test).
if(TARGET hollin)
  add_executable(hollin-loadfile-bench ${CMAKE_CURRENT_LIST_DIR}/hollin_loadfile_bench.cpp)
  lumeko_target_defaults(hollin-loadfile-bench)
  target_link_libraries(hollin-loadfile-bench PRIVATE Qt6::Core Qt6::WebSockets)
  target_compile_definitions(hollin-loadfile-bench PRIVATE HOLLIN_PROGRAM="$<TARGET_FILE:hollin>")
  add_dependencies(hollin-loadfile-bench hollin)
endif()

# hollin-http-flood-bench: the file server's processor time under a flood of new connections past
# its lingering bound (never a test).
if(TARGET hollin-http)
  add_executable(hollin-http-flood-bench ${CMAKE_CURRENT_LIST_DIR}/hollin_http_flood_bench.cpp)
  lumeko_target_defaults(hollin-http-flood-bench)
  target_link_libraries(hollin-http-flood-bench PRIVATE lumeko-test-processor-time)
  if(TARGET hollin-http-test-server)
    target_compile_definitions(hollin-http-flood-bench PRIVATE HTTP_TEST_SERVER="$<TARGET_FILE:hollin-http-test-server>")
    add_dependencies(hollin-http-flood-bench hollin-http-test-server)
  endif()
endif()
