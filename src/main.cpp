#include <cstdio>
#include <cstdlib>

#include "app.h"
#include "command_line.h"

int main(int argc, char** argv) {
  // Answered before the toolkit, the data folder or any thread exists: they
  // work without a display and leave nothing behind.
  qd::CommandLine line = qd::read_command_line(argc, argv);
  if (!line.run) {
    std::fputs(line.out.c_str(), stdout);
    std::fputs(line.err.c_str(), stderr);
    return line.exit_status;
  }
  if (std::string no_display = qd::missing_display_error(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
      !no_display.empty()) {
    std::fprintf(stderr, "%s\n", no_display.c_str());
    return 1;
  }
  qd::run_app();
}
