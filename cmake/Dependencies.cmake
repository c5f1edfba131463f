find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

# Standalone Asio, header-only, with C++20 coroutines. Asio decides per
# translation unit whether its handler memory comes from aligned_alloc (when
# libstdc++'s configuration was seen first) or operator new, and its inline
# allocate/free helpers then disagree between units: a block could be made by
# one and freed by the other. One choice for every unit keeps them paired.
add_library(qd_asio INTERFACE)
target_compile_definitions(qd_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                              ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1
                                              ASIO_DISABLE_STD_ALIGNED_ALLOC=1)
target_link_libraries(qd_asio INTERFACE Threads::Threads)

# ONNX Runtime, fetched by scripts/setup into third_party/ (never committed).
set(QD_ORT_DIR ${PROJECT_SOURCE_DIR}/third_party/onnxruntime CACHE PATH "ONNX Runtime folder (include/, lib/)")
if(NOT EXISTS ${QD_ORT_DIR}/include/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime not found in ${QD_ORT_DIR}; run scripts/setup first")
endif()
add_library(qd_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(qd_onnxruntime PROPERTIES
  IMPORTED_LOCATION ${QD_ORT_DIR}/lib/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${QD_ORT_DIR}/include)
set(CMAKE_BUILD_RPATH ${QD_ORT_DIR}/lib)

find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
