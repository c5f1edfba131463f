# The chat stream: the reader's throughput as a ratio to a plain line split,
# and one streamed chat request as a ratio to a plain libcurl reader of the
# same body from the same fast local service.
add_executable(bench_llm ${CMAKE_CURRENT_LIST_DIR}/llm/stream_bench.cpp)
target_include_directories(bench_llm PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(bench_llm PRIVATE qd_llm PkgConfig::CURL benchmark::benchmark)
qd_warnings(bench_llm)
