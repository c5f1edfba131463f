# The Release build is what the Debian package is made from. It keeps its
# debug information (the package strips it into a separate -dbgsym archive),
# leaves the source and build folders' paths out of the binaries, so the same
# commit gives the same bytes in any folder, and carries the hardening a
# Debian binary is expected to have.
string(APPEND CMAKE_C_FLAGS_RELEASE " -g")
string(APPEND CMAKE_CXX_FLAGS_RELEASE " -g")
add_compile_options(
  "$<$<CONFIG:Release>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>"
  "$<$<CONFIG:Release>:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")
add_link_options("$<$<CONFIG:Release>:LINKER:-z,relro,-z,now>")
