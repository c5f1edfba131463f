# Knowledge search benchmarks (see bench/knowledge/knowledge_bench.cpp). The
# data is generated here: a 4,000-chunk package and a random-weight encoder
# the size of a small e5 model.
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
target_link_libraries(bench_knowledge PRIVATE qd_knowledge benchmark::benchmark)
target_compile_definitions(bench_knowledge PRIVATE QD_KBENCH_DIR="${qd_kbench_dir}")
add_dependencies(bench_knowledge bench_knowledge_data)
qd_warnings(bench_knowledge)
