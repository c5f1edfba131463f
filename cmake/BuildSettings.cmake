# Build-time settings: values that are fixed when the program is built and
# never read from a file or setting at run time. Release builds override them
# on the cmake command line; the defaults serve development and the tests.
set(QD_VERSION "0.6.0")
set(QD_AI_BASE_URL "" CACHE STRING "Default base address of the AI service (overridden by QUORIN_AI_BASE_URL)")
# The update server: both set, or neither (the build then has no update check).
set(QD_UPDATE_MANIFEST_URL "" CACHE STRING "Update manifest address (empty: no update server)")
set(QD_UPDATE_PUBLIC_KEY "" CACHE STRING "Release Ed25519 public key, 64 hex digits (empty: no update server)")
# Build folders configured before this became a release-only setting still
# hold the old placeholder address without a key.
if(QD_UPDATE_MANIFEST_URL STREQUAL "https://releases.quorin.example/quorin-desk/latest.json"
   AND QD_UPDATE_PUBLIC_KEY STREQUAL "")
  set_property(CACHE QD_UPDATE_MANIFEST_URL PROPERTY VALUE "")
endif()
# The maker's web service and web site: a release build names them. Without
# them the connection test says the build names no web site, and the page
# offers no link to it.
set(QD_SERVICE_URL "" CACHE STRING "Maker's web service address for the connection test (empty: none)")
set(QD_WEBSITE_URL "" CACHE STRING "Maker's web site (empty: none)")
# Build folders configured before these became release-only settings still
# hold the old placeholder hosts, which name nothing that answers.
if(QD_SERVICE_URL STREQUAL "https://api.quorin.example/ping")
  set_property(CACHE QD_SERVICE_URL PROPERTY VALUE "")
endif()
if(QD_WEBSITE_URL STREQUAL "https://www.quorin.example/")
  set_property(CACHE QD_WEBSITE_URL PROPERTY VALUE "")
endif()
set(QD_TAG_MANAGER_CONTAINER "" CACHE STRING "Usage-statistics container id (empty: no outside script)")
# Development defaults; a release build sets its own.
set(QD_BLOB_KEY_HEX "6a1f3c9e0b7d42a5e8c1f4b6d3a29e7c5b0f8d1e4a7c3b6e9d2f5a8c1b4e7d0a" CACHE STRING "32-byte blob key, hex")
set(QD_DEBUG_CODE_ARCHITECTURE "7315" CACHE STRING "Debug code that opens the developer help")
set(QD_DEBUG_CODE_BOOKS "2048" CACHE STRING "Debug code that opens the manuals")
