# The bridge reader's line handling: framing, UTF-8 checks and classification.
qd_fuzz(fuzz_bridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_line_fuzz.cpp DEPS qd_bridge)
