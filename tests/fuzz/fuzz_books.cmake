# The manuals: the "books" scheme's path handling, and the index/book readers
# with the search.
qd_fuzz(fuzz_books_path SOURCES ${CMAKE_CURRENT_LIST_DIR}/books_path_fuzz.cpp DEPS qd_books)
qd_fuzz(fuzz_books_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/books_records_fuzz.cpp DEPS qd_books)
