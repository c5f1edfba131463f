qd_library(qd_agent
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools.cpp ${CMAKE_CURRENT_LIST_DIR}/turn.cpp
          ${CMAKE_CURRENT_LIST_DIR}/runs.cpp ${CMAKE_CURRENT_LIST_DIR}/sessions.cpp
  DEPS qd_core qd_agent_records qd_llm qd_bridge qd_knowledge qd_store qd_changeset_records qd_settings qd_assets)
