# The HTTP response side: arbitrary answers of a loopback service read by the
# HTTP client, the chat stream, the transcription and the connection test.
qd_fuzz(fuzz_http_response SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_response_fuzz.cpp DEPS qd_llm qd_update)
# clang 14 cannot emit the function-type check for coroutine frames.
target_compile_options(fuzz_http_response PRIVATE -fno-sanitize=function)
