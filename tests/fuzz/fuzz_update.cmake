# The update manifest's verifier: canonical JSON, strict Base64, signatures,
# versions and link authorities.
qd_fuzz(fuzz_update_manifest SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_manifest_fuzz.cpp
        DEPS qd_update qd_manifest_signing)
