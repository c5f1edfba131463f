// A fuzz target's own cache folder under the temporary folder, made on first
// use and removed when the process exits.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qd::fuzz {

// `name` tells the targets apart, the process id the runs of one target.
inline const std::filesystem::path& cache_dir(const char* name) {
  // The folder's name for the exit handler, which runs after the path object
  // itself is gone.
  static char exit_copy[4096];
  static const std::filesystem::path dir = [name] {
    std::filesystem::path p = std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    std::snprintf(exit_copy, sizeof exit_copy, "%s", p.c_str());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(exit_copy, ec);
    });
    return p;
  }();
  return dir;
}

}  // namespace qd::fuzz
