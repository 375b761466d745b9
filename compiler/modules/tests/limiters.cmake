# Tests of the temperature limiter, peak-amplitude limiter, dynamic equaliser
# and pilot detection module kinds (all built on the channel-block engine).
tavrino_module_test(NAME limiters-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/limiters_kinds_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/limiters_consistency_test.cpp
  KINDS channel_block temp_limiter temp_limiter_filter pa_limiter pa_limiter_sc deq pilot_detection)
