# The knowledge base's outside input: the package file (a zip read from
# memory, sealed or not, and its manifest.json), the chunk database inside
# it, and the embedding model's tokenizer.json with the texts it encodes.
#
# The library itself is built with coverage and the sanitizers here, so that
# the fuzzer is guided by its branches and its memory errors are caught, not
# only those of the harness. (Not knowledge.cpp: clang cannot emit coverage
# for its coroutine, and it reads no outside bytes.)
set(qd_knowledge_fuzzed package.cpp search.cpp search_index.cpp embedding.cpp unicode.cpp regex.cpp tokenizer.cpp
    onnx_engine.cpp)
list(TRANSFORM qd_knowledge_fuzzed PREPEND ${PROJECT_SOURCE_DIR}/src/knowledge/)
set_source_files_properties(${qd_knowledge_fuzzed} TARGET_DIRECTORY qd_knowledge
  PROPERTIES COMPILE_OPTIONS "-fsanitize=fuzzer-no-link,address,undefined")
target_link_options(qd_knowledge INTERFACE -fsanitize=address,undefined)
qd_fuzz(fuzz_knowledge_package SOURCES ${CMAKE_CURRENT_LIST_DIR}/knowledge_package_fuzz.cpp DEPS qd_knowledge)
qd_fuzz(fuzz_knowledge_chunks SOURCES ${CMAKE_CURRENT_LIST_DIR}/knowledge_chunks_fuzz.cpp DEPS qd_knowledge)
qd_fuzz(fuzz_tokenizer SOURCES ${CMAKE_CURRENT_LIST_DIR}/tokenizer_fuzz.cpp DEPS qd_knowledge)
