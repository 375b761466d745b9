# Tests of the dynamics module kinds: AGC, expander, noise gate, ducker, RMS
# compressor and de-esser, and the engine they share.
tavrino_module_test(NAME dynamics-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dynamics_classes_test.cpp ${CMAKE_CURRENT_LIST_DIR}/dynamics_blocks_test.cpp
  KINDS dynamics agc expander noise_gate ducker rms_compressor deesser)
