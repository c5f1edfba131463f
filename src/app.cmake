# The application: start-up, state, command dispatch (library qd_app) and the
# `quorin-desk` executable.
set(qd_app_sources ${CMAKE_CURRENT_LIST_DIR}/app.cpp ${CMAKE_CURRENT_LIST_DIR}/commands.cpp)
set(qd_app_deps qd_core qd_platform qd_shell qd_settings qd_assets qd_bridge qd_bridge_gtk qd_store qd_knowledge
                qd_books qd_agent qd_llm qd_update qd_changeset)
if(TARGET qd_webui)
  list(APPEND qd_app_deps qd_webui)
else()
  # The page's asset table is not part of this build yet: a one-page stand-in.
  list(APPEND qd_app_sources ${CMAKE_CURRENT_LIST_DIR}/shell/page_fallback.cpp)
endif()
qd_library(qd_app SOURCES ${qd_app_sources} DEPS ${qd_app_deps})

add_executable(quorin-desk ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(quorin-desk PRIVATE qd_app)
qd_warnings(quorin-desk)

# The command line (--help, --version), read before anything else starts.
qd_library(qd_command_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp DEPS)
target_compile_definitions(qd_command_line PRIVATE QD_COMMAND_LINE_VERSION="${QD_VERSION}")
target_link_libraries(quorin-desk PRIVATE qd_command_line)
