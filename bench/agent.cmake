# One chat turn (5 tool calls, 2,000 streamed deltas) against its floor: a
# plain libcurl reader of the same request bodies from the same fast local
# service, plus the same tool calls, measured in the same run.
if(TARGET qd_agent AND TARGET qd_testing)
  add_executable(bench_agent ${CMAKE_CURRENT_LIST_DIR}/agent/agent_bench.cpp)
  target_include_directories(bench_agent PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(bench_agent PRIVATE qd_agent qd_testing PkgConfig::CURL benchmark::benchmark)
  qd_warnings(bench_agent)
endif()
