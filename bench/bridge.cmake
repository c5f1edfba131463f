# The bridge's request round trip through the real (simulated) bridge, as a
# ratio to a plain line echo over pipes with a trivial child (cat); and 1,000
# requests in flight at once.
if(TARGET qd_bridge)
  add_executable(bench_bridge ${CMAKE_CURRENT_LIST_DIR}/bridge/bridge_bench.cpp)
  target_link_libraries(bench_bridge PRIVATE qd_bridge benchmark::benchmark)
  target_compile_definitions(bench_bridge PRIVATE QD_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  qd_warnings(bench_bridge)
endif()
