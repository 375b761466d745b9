# compile-bench: DSP compiler timing and memory on generated netlists (never a test).
if(TARGET lumekodevices-tavrinocompiler)
  add_executable(compile-bench ${CMAKE_CURRENT_LIST_DIR}/compile_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/netlist_generator.cpp)
  lumeko_target_defaults(compile-bench)
  target_link_libraries(compile-bench PRIVATE lumekodevices-tavrinocompiler lumekodevices-tavrinocompilerinterface
                                              lumekocommon-log spdlog::spdlog)
endif()
