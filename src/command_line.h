// The program's command line: the options a Linux user expects (--help,
// --version) answered before the toolkit or any thread exists, so that they
// work without a display, and the one line that says what to do when there
// is no graphical session at all.
#pragma once

#include <string>

namespace qd {

// What the command line asks for. When `run` is false the process prints
// `out` to standard output and `err` to standard error and exits with
// `exit_status`; when true the program starts its window.
struct CommandLine {
  bool run = true;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Reads the arguments (argv[0] is the program's name as started). --help and
// --version end with status 0; any other argument is a usage error with
// status 2 that names --help.
CommandLine read_command_line(int argc, const char* const* argv);

// The usage and options, as --help prints them and the manual page says them.
std::string usage_text();

// "Quorin Desk 0.6.0".
std::string version_text();

// The one line for a process that has no graphical session to open its
// window in (neither DISPLAY nor WAYLAND_DISPLAY set); empty when one is
// named. The toolkit's own failure to open a named display says the same.
std::string missing_display_error(const char* display, const char* wayland_display);

}  // namespace qd
