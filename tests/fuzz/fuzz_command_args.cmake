# A page call's payload through the argument readers and the raw-byte decoder.
qd_fuzz(fuzz_command_args SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_args_fuzz.cpp DEPS qd_app)
