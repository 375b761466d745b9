# Tests of the MeterPeak, Delay, Biquad, FIR, Sine, Noise and pilot generation module kinds.
tavrino_module_test(NAME signal-kinds-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meterpeak_test.cpp ${CMAKE_CURRENT_LIST_DIR}/delay_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/biquad_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fir_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sine_test.cpp ${CMAKE_CURRENT_LIST_DIR}/noise_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/pilot_generation_test.cpp
  KINDS meterpeak delay biquad fir sine noise pilot_generation)
