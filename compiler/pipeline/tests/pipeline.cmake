# Compile pipeline tests: one executable from every *_test.cpp of this folder.

file(GLOB TAVRINO_PIPELINE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
if(TAVRINO_PIPELINE_TEST_SOURCES AND TARGET lumekodevices-tavrinocompiler)
  lumeko_add_test(NAME tavrinocompiler-pipeline-tests SOURCES ${TAVRINO_PIPELINE_TEST_SOURCES}
    LIBS lumekodevices-tavrinocompiler lumekodevices-tavrinocompilerinterface lumekocommon-log lumeko-checked
         lumekoserver-common lumeko-test-file-size-limit nlohmann_json::nlohmann_json Boost::boost)
  target_include_directories(tavrinocompiler-pipeline-tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/../src ${TAVRINO_MODULE_INCLUDE})
  target_compile_definitions(tavrinocompiler-pipeline-tests PRIVATE
    TAVRINO_PIPELINE_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
  # The tests that run Graphviz skip themselves in the plain run and run here,
  # under the "dot" label, so they can be selected or left out.
  add_test(NAME tavrinocompiler-pipeline-dot
           COMMAND tavrinocompiler-pipeline-tests --gtest_filter=*DotAccepts*)
  set_tests_properties(tavrinocompiler-pipeline-dot PROPERTIES LABELS dot ENVIRONMENT LUMEKO_RUN_DOT=1)
endif()
