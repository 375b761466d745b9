# Tests of the module core (base class, factory, family table, shared helpers)
# and of the I/O, Gain, Mixer and Router classes.
tavrino_module_test(NAME tavrino_modbase_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/modules/tests/module_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/modules/tests/module_helpers_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/modules/tests/io_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/modules/tests/gain_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/modules/tests/mixer_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/modules/tests/router_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/modules/tests/consistency_test.cpp
  KINDS io gain mixer router)
