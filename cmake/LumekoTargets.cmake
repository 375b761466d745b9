# Helpers shared by every component's CMakeLists.

# Warnings and floating-point rules for our own code.
function(lumeko_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -ffp-contract=off)
endfunction()

# A GoogleTest executable registered with CTest.
#   lumeko_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [ENV VAR=value ...] [LOCK resource]
#                   [CXX17] [QT])
# QT: a Qt test; it runs offscreen, or under the X server the test script starts when
# it carries the label "display". LOCK: tests sharing a fixed resource (a port) run one
# at a time.
function(lumeko_add_test)
  cmake_parse_arguments(T "CXX17;QT" "NAME;LOCK" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_QT AND LUMEKO_SANITIZE)
    target_sources(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/lsan_suppressions.cpp)
  endif()
  lumeko_target_defaults(${T_NAME})
  if(T_CXX17)
    set_target_properties(${T_NAME} PROPERTIES CXX_STANDARD 17)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_QT)
    set_target_properties(${T_NAME} PROPERTIES AUTOMOC ON)
    list(FILTER T_ENV EXCLUDE REGEX "^QT_QPA_PLATFORM=")
    if(NOT "display" IN_LIST T_LABELS)
      list(APPEND T_ENV "QT_QPA_PLATFORM=offscreen")
    else()
      list(APPEND T_ENV "QT_QPA_PLATFORM=xcb")
    endif()
  endif()
  set(props "")
  if(T_LABELS OR T_ENV OR T_LOCK)
    set(props PROPERTIES)
    if(T_LOCK)
      list(APPEND props RESOURCE_LOCK ${T_LOCK})
    endif()
    if(T_LABELS)
      list(APPEND props LABELS "${T_LABELS}")
    endif()
    if(T_ENV)
      # gtest_discover_tests flattens lists once more: keep the entries apart.
      string(REPLACE ";" "\\;" env "${T_ENV}")
      list(APPEND props ENVIRONMENT "${env}")
    endif()
  endif()
  gtest_discover_tests(${T_NAME} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# Installs a library with its public headers and a CMake package config, so an
# outside caller can find_package(<name>) and link <name>::<name>.
#   lumeko_install_library(TARGET t INCLUDE_DIR dir [DEPENDENCIES "find_dependency(...)" ...])
function(lumeko_install_library)
  cmake_parse_arguments(L "" "TARGET;INCLUDE_DIR" "DEPENDENCIES" ${ARGN})
  set(t ${L_TARGET})
  # Installed libraries find the libraries they link beside themselves.
  set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${t} EXPORT ${t}Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  if(L_INCLUDE_DIR)
    install(DIRECTORY ${L_INCLUDE_DIR}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
  install(EXPORT ${t}Targets NAMESPACE ${t}:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${t})
  string(REPLACE ";" "\n" LUMEKO_DEPENDENCIES "${L_DEPENDENCIES}")
  set(LUMEKO_TARGET ${t})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${t}Config.cmake @ONLY)
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${t}ConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${t}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${t}ConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${t})
endfunction()
