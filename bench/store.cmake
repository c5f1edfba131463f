# The store against plain prepared statements on the same rows, in one run:
# bench_store prints each case's time as a ratio to its floor.
add_executable(bench_store ${CMAKE_CURRENT_LIST_DIR}/store/store_bench.cpp)
target_link_libraries(bench_store PRIVATE qd_store PkgConfig::SQLITE3 benchmark::benchmark)
qd_warnings(bench_store)
