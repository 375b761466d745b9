# ftp-retr-bench: RETR throughput of the FTP server against vsftpd on loopback (never a test).
if(TARGET fineftp-server)
  add_executable(ftp-retr-bench ${CMAKE_CURRENT_LIST_DIR}/ftp_retr_bench.cpp)
  lumeko_target_defaults(ftp-retr-bench)
  target_link_libraries(ftp-retr-bench PRIVATE fineftp-server Threads::Threads lumeko-test-whole-lines)
endif()
