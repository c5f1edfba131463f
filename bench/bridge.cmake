# The bridge's request round trip as a ratio to a raw pipe to the same
# child: a small C child that answers the protocol at once (the program's own
# cost), the simulated bridge in Python (its own time shown apart), and 1,000
# requests in flight at once.
if(TARGET qd_bridge)
  add_executable(bench_bridge_child ${CMAKE_CURRENT_LIST_DIR}/bridge/protocol_child.c)
  add_executable(bench_bridge ${CMAKE_CURRENT_LIST_DIR}/bridge/bridge_bench.cpp)
  target_link_libraries(bench_bridge PRIVATE qd_bridge benchmark::benchmark)
  target_compile_definitions(bench_bridge PRIVATE QD_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                  QD_BENCH_CHILD="$<TARGET_FILE:bench_bridge_child>")
  add_dependencies(bench_bridge bench_bridge_child)
  qd_warnings(bench_bridge)
endif()
