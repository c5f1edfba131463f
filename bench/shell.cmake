# The shell's benchmark: start-up to page load, memory and channel throughput
# of the application against a minimal WebKitGTK window (the floor).
if(TARGET qd_app)
  add_executable(bench_shell_host ${CMAKE_CURRENT_LIST_DIR}/shell/host.cpp)
  target_link_libraries(bench_shell_host PRIVATE qd_app PkgConfig::GTK3)
  qd_warnings(bench_shell_host)

  add_executable(bench_shell_floor ${CMAKE_CURRENT_LIST_DIR}/shell/floor.cpp)
  target_link_libraries(bench_shell_floor PRIVATE qd_webui PkgConfig::GTK3 PkgConfig::WEBKIT)
  qd_warnings(bench_shell_floor)

  add_executable(bench_shell ${CMAKE_CURRENT_LIST_DIR}/shell/bench_shell.cpp)
  target_link_libraries(bench_shell PRIVATE benchmark::benchmark)
  target_compile_definitions(bench_shell PRIVATE
    QD_BENCH_SHELL_HOST="$<TARGET_FILE:bench_shell_host>"
    QD_BENCH_SHELL_FLOOR="$<TARGET_FILE:bench_shell_floor>")
  add_dependencies(bench_shell bench_shell_host bench_shell_floor)
  qd_warnings(bench_shell)
endif()
