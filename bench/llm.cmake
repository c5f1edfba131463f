# The chat stream reader's throughput as a ratio to a plain line split.
add_executable(bench_llm ${CMAKE_CURRENT_LIST_DIR}/llm/stream_bench.cpp)
target_link_libraries(bench_llm PRIVATE qd_llm benchmark::benchmark)
qd_warnings(bench_llm)
