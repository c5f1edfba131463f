# The origin, navigation, microphone and browser-link decisions.
qd_fuzz(fuzz_origin SOURCES ${CMAKE_CURRENT_LIST_DIR}/origin_fuzz.cpp DEPS qd_shell qd_platform)
