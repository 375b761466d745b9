# Installs the build into a fresh prefix and starts the installed kdm-tool-app: it must find its
# libraries and its window, and end "updateApk" with a missing package with exit status 3.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/run)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()
set(program ${WORK_DIR}/prefix/bin/kdm-tool-app)
if(NOT EXISTS ${program})
  message(FATAL_ERROR "not installed: ${program}")
endif()
file(WRITE "${WORK_DIR}/cfg/Qorvan Audio GmbH/KDMTool.ini" "[General]\nFtpAddress=127.0.0.1\nFtpPort=${FTP_PORT}\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${WORK_DIR}/cfg
          XDG_DATA_HOME=${WORK_DIR}/data XDG_RUNTIME_DIR=${WORK_DIR}/run
          DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kdm-tool-test/bus
          ${program} updateApk "Panel._rpanel._tcp.local." ${WORK_DIR}/missing.apk
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 120)
if(NOT status EQUAL 3)
  message(FATAL_ERROR "installed kdm-tool-app ended with ${status}, expected 3:\n${output}")
endif()
message(STATUS "installed kdm-tool-app ends a silent update without package with 3")
