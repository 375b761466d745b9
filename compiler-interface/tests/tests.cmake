# Tests of the compiler interface library, a build check that every public
# header compiles on its own, and an install check from outside the tree.
file(GLOB TAVRINO_IFACE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
lumeko_add_test(NAME tavrinocompilerinterface-tests SOURCES ${TAVRINO_IFACE_TEST_SOURCES}
  LIBS lumekodevices-tavrinocompilerinterface lumekoserver-common)
target_include_directories(tavrinocompilerinterface-tests PRIVATE ${TAVRINO_IFACE_GEN_DIR})
add_dependencies(tavrinocompilerinterface-tests tavrino-iface-flatbuf)

# One translation unit per public header, each including only that header.
file(GLOB TAVRINO_IFACE_PUBLIC_HEADERS CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/include/tavrinocompilerinterface/*.h)
set(header_units "")
foreach(header ${TAVRINO_IFACE_PUBLIC_HEADERS})
  get_filename_component(stem ${header} NAME_WE)
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/header_check/${stem}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"tavrinocompilerinterface/${stem}.h\"\n")
  list(APPEND header_units ${unit})
endforeach()
add_library(tavrinocompilerinterface-header-check OBJECT ${header_units})
lumeko_target_defaults(tavrinocompilerinterface-header-check)
target_link_libraries(tavrinocompilerinterface-header-check PRIVATE lumekodevices-tavrinocompilerinterface)
add_dependencies(tavrinocompilerinterface-tests tavrinocompilerinterface-header-check)

# Installs the libraries into a scratch prefix and builds a small program against
# them (with the sanitizers when the libraries have them).
set(consumer_flags "")
if(LUMEKO_SANITIZE)
  set(consumer_flags "-fsanitize=address,undefined")
endif()
add_test(NAME tavrinocompilerinterface-install
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_check
    -DCONSUMER_DIR=${CMAKE_CURRENT_LIST_DIR}/install_check
    -DGENERATOR=${CMAKE_GENERATOR}
    -DCONSUMER_FLAGS=${consumer_flags}
    -P ${CMAKE_CURRENT_LIST_DIR}/install_check/run_install_check.cmake)
set_tests_properties(tavrinocompilerinterface-install PROPERTIES LABELS install TIMEOUT 600)
