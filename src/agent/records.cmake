# Message and event records, shared by the AI client, the agent turn and the store.
qd_library(qd_agent_records
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages.cpp ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  DEPS qd_core qd_changeset_form)
