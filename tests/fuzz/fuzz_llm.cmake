# The chat stream reader (feed_stream, stream_line, finish_stream).
qd_fuzz(fuzz_llm_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/llm_stream_fuzz.cpp DEPS qd_llm)
