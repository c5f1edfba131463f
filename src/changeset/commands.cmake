# The change-set commands: they run agent turns (the outcome note) and talk to
# the bridge, so they sit above both.
qd_library(qd_changeset
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  DEPS qd_changeset_records qd_agent qd_bridge qd_store)
