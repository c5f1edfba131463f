# The user's settings and settings.json.
qd_library(qd_settings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  DEPS qd_core qd_platform)
