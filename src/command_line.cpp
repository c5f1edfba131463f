/*
 * Decides from the arguments and the display variables whether the program should start, and
 * prepares the texts to print if not. Nothing here prints or exits; the caller acts on the
 * returned values.
 */
#include "command_line.h"

#include <string_view>

namespace qd {

namespace {

constexpr std::string_view kProgram = "quorin-desk";

}  // namespace

std::string version_text() { return std::string("Quorin Desk ") + QD_COMMAND_LINE_VERSION; }

// The manual page (packaging/quorin-desk.1) lists the same options and
// variables with the same words; the package test holds the two together.
std::string usage_text() {
  return "Usage: quorin-desk [OPTION]\n"
         "Quorin Desk, a natural-language copilot for QUORIN: chat with an AI model about\n"
         "the open Quorin project. Started without an option, it opens its window.\n"
         "\n"
         "Options:\n"
         "  -h, --help                print this help and exit\n"
         "  -V, --version             print the version and exit\n"
         "\n"
         "Environment:\n"
         "  QUORIN_AI_BASE_URL        base address of an OpenAI-compatible chat-completions service\n"
         "  QUORIN_AI_API_KEY         the service's bearer credential\n"
         "  QUORIN_BRIDGE_FAKE        set (to anything) to run the bridge's simulated session\n"
         "  QUORIN_BRIDGE_PYTHON      the interpreter of the bridge program\n"
         "  QUORIN_BRIDGE_DIR         the folder of the bridge program\n"
         "  QUORIN_RUNTIME_DIR        the folder holding the installed content\n"
         "  XDG_DATA_HOME             where the data folder Quorin-Desk is made\n"
         "  DISPLAY, WAYLAND_DISPLAY  the graphical session the window opens in\n"
         "  HTTPS_PROXY, NO_PROXY, ...  the system proxy (see the Settings page)\n"
         "\n"
         "The manual page quorin-desk(1) says more.\n";
}

CommandLine read_command_line(int argc, const char* const* argv) {
  CommandLine line;
  // Every pass returns, so the first argument alone decides: `--help foo` prints the help with
  // status 0, while `foo --help` is an error with status 2. Without arguments the loop is skipped
  // and the default line, with `run` true, is returned.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      return CommandLine{false, 0, usage_text(), ""};
    }
    if (arg == "-V" || arg == "--version") {
      return CommandLine{false, 0, version_text() + "\n", ""};
    }
    // A lone "-" is reported as an unexpected argument, not as an option. The size test also keeps
    // arg[0] from being read when the argument is empty.
    std::string what = arg.size() > 1 && arg[0] == '-' ? "unrecognized option '" : "unexpected argument '";
    return CommandLine{false, 2, "",
                       std::string(kProgram) + ": " + what + std::string(arg) + "'\nTry '" + std::string(kProgram) +
                           " --help' for more information.\n"};
  }
  return line;
}

std::string missing_display_error(const char* display, const char* wayland_display) {
  // A variable set to the empty string counts as not set, and a null pointer is accepted for one
  // that does not exist.
  auto named = [](const char* v) { return v != nullptr && v[0] != '\0'; };
  if (named(display) || named(wayland_display)) return "";
  return "error while running Quorin Desk: cannot open the display: no graphical session "
         "(start it from the desktop, or set DISPLAY or WAYLAND_DISPLAY)";
}

}  // namespace qd
