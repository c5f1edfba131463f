# The AI service client and the shared HTTP client.

# The build's default base address of the AI service, as a C++ constant
# (QUORIN_AI_BASE_URL overrides it at run time).
string(REPLACE "\\" "\\\\" qd_ai_base_literal "${QD_AI_BASE_URL}")
string(REPLACE "\"" "\\\"" qd_ai_base_literal "${qd_ai_base_literal}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/agent/ai_build_config.h
     CONTENT "// Generated from the build setting QD_AI_BASE_URL; do not edit.
#pragma once
namespace qd {
inline constexpr const char kBuildAiBaseUrl[] = \"@qd_ai_base_literal@\";
}  // namespace qd
" @ONLY)

qd_library(qd_llm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
          ${CMAKE_CURRENT_LIST_DIR}/llm.cpp
          ${CMAKE_CURRENT_LIST_DIR}/llm_stream.cpp
          ${CMAKE_CURRENT_LIST_DIR}/llm_transcribe.cpp
          ${CMAKE_CURRENT_LIST_DIR}/stream_chunk.cpp
  DEPS qd_core qd_agent_records qd_settings PkgConfig::CURL)
