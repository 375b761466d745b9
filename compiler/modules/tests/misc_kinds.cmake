# Tests of the Automixer, ANC, Alarm, Chime and Effect module kinds.
tavrino_module_test(NAME misc-kinds-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automixer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/anc_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/alarm_test.cpp ${CMAKE_CURRENT_LIST_DIR}/chime_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/effect_test.cpp
  KINDS automixer anc alarm chime effect)
