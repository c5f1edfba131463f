# The conversation engine's own time per turn (5 tool calls, 2,000 streamed
# deltas) against the wall time of the fake AI service serving the same
# answers to a plain HTTP reader, measured in the same run.
if(TARGET qd_agent AND TARGET qd_testing)
  add_executable(bench_agent ${CMAKE_CURRENT_LIST_DIR}/agent/agent_bench.cpp)
  target_link_libraries(bench_agent PRIVATE qd_agent qd_testing benchmark::benchmark)
  qd_warnings(bench_agent)
endif()
