# The change-set records come in two libraries so that the message and event
# records (which write a set into the "change_set" event) and the store (which
# keeps sets as rows) can use the text form without a cycle:
#   qd_changeset_form    - the records, their text form, readers and transitions
#   qd_changeset_records - the above plus the cache and save_change_set (store)
qd_library(qd_changeset_form
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records.cpp
  DEPS qd_core)
qd_library(qd_changeset_records
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache.cpp
  DEPS qd_changeset_form qd_store)
