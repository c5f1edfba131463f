function(qd_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  qd_warnings(${name})
endfunction()

qd_fuzz(fuzz_record_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_reader_fuzz.cpp DEPS qd_core)

# Further targets: one file fuzz_<name>.cmake per module in this folder.
file(GLOB qd_fuzz_parts ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cmake)
list(FILTER qd_fuzz_parts EXCLUDE REGEX "fuzz_targets\\.cmake$")
foreach(part ${qd_fuzz_parts})
  include(${part})
endforeach()
