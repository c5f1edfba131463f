# The blob reader and the settings reader.
qd_fuzz(fuzz_decrypt_asset SOURCES ${CMAKE_CURRENT_LIST_DIR}/decrypt_asset_fuzz.cpp
        DEPS qd_assets qd_blob_key qd_seal PkgConfig::OPENSSL)
qd_fuzz(fuzz_settings_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_reader_fuzz.cpp DEPS qd_settings)
