# The chat page's rendering in the real window: frame gaps while an answer
# streams and the opening of a long stored conversation against plain
# paragraphs. Run with `ninja -C build bench_chat_page`.
find_program(QD_BENCH_WEBDRIVER WebKitWebDriver)
if(TARGET quorin-desk AND QD_BENCH_WEBDRIVER)
  add_custom_target(bench_chat_page
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/page/bench_chat_page.py
            --binary $<TARGET_FILE:quorin-desk> --out ${PROJECT_BINARY_DIR}
    DEPENDS quorin-desk
    USES_TERMINAL)
endif()
