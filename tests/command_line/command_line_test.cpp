// The command line as a user meets it: the program itself started with
// arguments and without a display, its output streams and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "command_line.h"

namespace qd {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program with `env` settings in front (through env -i, so no
// display of the test's own session leaks in) and a throw-away HOME.
Outcome run_program(const std::string& env, const std::string& args, bool leaves_home_empty = true) {
  static int runs = 0;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qd-cli-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
  std::filesystem::create_directories(dir / "home");
  std::string cmd = "cd " + dir.string() + " && env -i PATH=/usr/bin:/bin HOME=" + (dir / "home").string() + " " +
                    env + " " + QD_PROGRAM + " " + args + " >out 2>err";
  int raw = std::system(cmd.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = slurp(dir / "out");
  o.err = slurp(dir / "err");
  // Nothing is made in the home folder before a window can open.
  if (leaves_home_empty) {
    EXPECT_TRUE(std::filesystem::is_empty(dir / "home")) << args;
  }
  std::filesystem::remove_all(dir);
  return o;
}

TEST(CommandLine, HelpAndVersionAnswerWithoutADisplay) {
  Outcome help = run_program("", "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usage_text());
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: quorin-desk [OPTION]\n", 0), 0u);
  EXPECT_EQ(run_program("", "-h").out, usage_text());

  for (const char* arg : {"--version", "-V"}) {
    Outcome v = run_program("", arg);
    EXPECT_EQ(v.status, 0) << arg;
    EXPECT_EQ(v.out, "Quorin Desk 0.6.0\n") << arg;
    EXPECT_EQ(v.err, "") << arg;
  }
}

TEST(CommandLine, AnythingElseIsAUsageErrorThatNamesHelp) {
  const std::array<std::pair<const char*, const char*>, 4> cases{{
      {"--frobnicate", "quorin-desk: unrecognized option '--frobnicate'\n"},
      {"-x", "quorin-desk: unrecognized option '-x'\n"},
      {"project.qrn", "quorin-desk: unexpected argument 'project.qrn'\n"},
      // An error before a valid option still wins: nothing after it is read.
      {"--bogus --help", "quorin-desk: unrecognized option '--bogus'\n"},
  }};
  for (const auto& [args, first] : cases) {
    Outcome o = run_program("DISPLAY=:0", args);
    EXPECT_EQ(o.status, 2) << args;
    EXPECT_EQ(o.out, "") << args;
    EXPECT_EQ(o.err, std::string(first) + "Try 'quorin-desk --help' for more information.\n") << args;
  }
}

TEST(CommandLine, NoDisplayIsOneLineThatSaysWhatToDo) {
  const std::string line =
      "error while running Quorin Desk: cannot open the display: no graphical session (start it from the "
      "desktop, or set DISPLAY or WAYLAND_DISPLAY)\n";
  // No session named at all: the program's own check, before start-up.
  Outcome none = run_program("", "");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, line);
  EXPECT_EQ(run_program("DISPLAY= WAYLAND_DISPLAY=", "").err, line);
  EXPECT_EQ(missing_display_error(nullptr, "wayland-0"), "");
  EXPECT_EQ(missing_display_error(":0", nullptr), "");
  EXPECT_EQ(missing_display_error(nullptr, nullptr) + "\n", line);

  // A session named that is not there: the toolkit's failure, same words.
  // (Start-up has made the data folder by then.)
  Outcome gone = run_program("DISPLAY=:87", "", false);
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, line);
}

}  // namespace
}  // namespace qd
