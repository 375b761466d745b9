# Every module class index yields its class: one test binary over all kinds.
# The kinds are listed here on purpose; a kind whose source is not in the tree
# is left out of the link (so configuring still works) and its classes fail
# the test by name.
set(_factory_all_kinds
  io gain mixer router
  meterpeak delay biquad fir sine noise pilot_generation
  dynamics agc expander noise_gate ducker rms_compressor deesser
  channel_block temp_limiter temp_limiter_filter pa_limiter pa_limiter_sc deq pilot_detection
  automixer anc alarm chime effect)
set(_factory_all_linked "")
foreach(kind ${_factory_all_kinds})
  if(TARGET tavrino_kind_${kind})
    list(APPEND _factory_all_linked ${kind})
  endif()
endforeach()
tavrino_module_test(NAME factory-all-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/factory_all_test.cpp
  KINDS ${_factory_all_linked})
