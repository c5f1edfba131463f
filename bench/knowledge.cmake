# Knowledge search benchmarks (see bench/knowledge/knowledge_bench.cpp). The
# data (packages of 4,000 and 40,000 chunks and a random-weight encoder the size
# of a small e5 model, about 200 MB) is made on the first run of bench_knowledge, or
# ahead of it with the target bench_knowledge_data; normal builds skip it.
set(qd_kbench_dir ${PROJECT_BINARY_DIR}/bench/knowledge-data)
add_custom_command(
  OUTPUT ${qd_kbench_dir}/stamp
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/knowledge/make_bench_data.py ${qd_kbench_dir}
          ${PROJECT_SOURCE_DIR}/third_party/bert-tokenizer ${PROJECT_SOURCE_DIR}/tools/make_kb.py
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/knowledge/make_bench_data.py ${PROJECT_SOURCE_DIR}/tools/make_kb.py
          ${PROJECT_SOURCE_DIR}/tests/knowledge/make_fixtures.py
  COMMENT "Making the knowledge benchmark data")
add_custom_target(bench_knowledge_data DEPENDS ${qd_kbench_dir}/stamp)

add_executable(bench_knowledge ${CMAKE_CURRENT_LIST_DIR}/knowledge/knowledge_bench.cpp)
target_link_libraries(bench_knowledge PRIVATE qd_knowledge PkgConfig::SQLITE3 benchmark::benchmark)
target_compile_definitions(bench_knowledge PRIVATE QD_KBENCH_DIR="${qd_kbench_dir}"
  QD_KBENCH_MAKE_DATA="/usr/bin/python3 '${CMAKE_CURRENT_LIST_DIR}/knowledge/make_bench_data.py' '${qd_kbench_dir}' '${PROJECT_SOURCE_DIR}/third_party/bert-tokenizer' '${PROJECT_SOURCE_DIR}/tools/make_kb.py'")
qd_warnings(bench_knowledge)
