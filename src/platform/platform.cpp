#include "platform/platform.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace qd::platform {
namespace {

constexpr const char* kFolderName = "Quorin-Desk";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The XDG rules: a value must be an absolute path to count.
bool usable(const std::optional<std::string>& p) { return p && !p->empty() && (*p)[0] == '/'; }

std::optional<std::string> passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<std::filesystem::path> private_dir(const std::filesystem::path& parent, const std::string& name) {
  std::filesystem::path dir = parent / name;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return err("cannot inspect " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return err(dir.string() + " is not a directory");
  if (st.st_uid != geteuid()) return err(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return err(dir.string() + " is open to other users");
  return dir;
}

namespace {

// Written once by make_private before threads start; read afterwards.
std::atomic<mode_t> g_inherited_umask{static_cast<mode_t>(-1)};

mode_t read_umask() {
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

}  // namespace

mode_t inherited_umask() {
  const mode_t m = g_inherited_umask.load();
  return m == static_cast<mode_t>(-1) ? read_umask() : m;
}

Status make_private(const std::filesystem::path& data_dir) {
  // The first call sees the umask the process started with; a later one
  // would see our own.
  mode_t inherited = ::umask(077);
  mode_t unset = static_cast<mode_t>(-1);
  if (!g_inherited_umask.compare_exchange_strong(unset, inherited)) inherited = g_inherited_umask.load();
  ::umask(inherited | 077);

  std::error_code ec;
  if (!data_dir.parent_path().empty()) std::filesystem::create_directories(data_dir.parent_path(), ec);
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("cannot create " + data_dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) return err("cannot inspect " + data_dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return err(data_dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return err(data_dir.string() + " belongs to another user");
  // A folder left open by an older version (or made by hand): its contents
  // are the user's conversations and settings.
  if ((st.st_mode & 077) != 0 && ::chmod(data_dir.c_str(), st.st_mode & 0700) != 0) {
    return err("cannot make " + data_dir.string() + " private: " + std::strerror(errno));
  }
  return ok_status();
}

std::filesystem::path app_data_dir_from(const DataDirInputs& in) {
  if (usable(in.xdg_data_home)) return std::filesystem::path(*in.xdg_data_home) / kFolderName;
  if (usable(in.home)) return std::filesystem::path(*in.home) / ".local" / "share" / kFolderName;
  if (usable(in.passwd_home)) return std::filesystem::path(*in.passwd_home) / ".local" / "share" / kFolderName;

  // No home: a private folder per user under the temporary folder. The name
  // carries the user id so that users do not collide; a name already taken by
  // someone else (or left open) makes us fall back to a fresh random folder.
  std::filesystem::path tmp = in.temp_dir.empty() ? std::filesystem::path("/tmp") : in.temp_dir;
  auto dir = private_dir(tmp, "quorin-desk-" + std::to_string(geteuid()));
  if (dir.ok()) return *dir / kFolderName;
  log_line("platform", dir.error());
  std::string templ = (tmp / "quorin-desk-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) return std::filesystem::path(buf.data()) / kFolderName;
  // Nothing private can be had; an unusable path makes every later write fail
  // loudly instead of landing somewhere shared.
  return std::filesystem::path("/nonexistent") / kFolderName;
}

std::filesystem::path app_data_dir() {
  DataDirInputs in;
  in.xdg_data_home = env("XDG_DATA_HOME");
  in.home = env("HOME");
  if (!usable(in.xdg_data_home) && !usable(in.home)) in.passwd_home = passwd_home();
  auto tmp = env("TMPDIR");
  in.temp_dir = usable(tmp) ? std::filesystem::path(*tmp) : std::filesystem::path("/tmp");
  return app_data_dir_from(in);
}

bool is_browser_link(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (scheme == "mailto") return colon + 1 < url.size();
  if (scheme != "http" && scheme != "https") return false;
  // A web link must name a host: "https://x", not "https:" or "https:/x".
  return url.substr(colon + 1, 2) == "//" && url.size() > colon + 3;
}

Status open_in_browser(std::string_view url) {
  if (!is_browser_link(url)) return err("refusing to open " + std::string(url));
  if (!on_path("xdg-open")) return err(std::string("could not start xdg-open: ") + std::strerror(ENOENT));
  std::string link(url);
  // posix_spawn cannot set a child's umask; a shell sets it and then becomes
  // xdg-open. The link travels as an argument, never as shell text.
  char mask[8];
  std::snprintf(mask, sizeof mask, "%04o", static_cast<unsigned>(inherited_umask() & 0777));
  std::string script = std::string("umask ") + mask + " && exec xdg-open \"$1\"";
  char prog[] = "/bin/sh";
  char dash_c[] = "-c";
  char name[] = "sh";
  char* argv[] = {prog, dash_c, script.data(), name, link.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog, nullptr, nullptr, argv, environ);
  if (rc != 0) return err(std::string("could not start xdg-open: ") + std::strerror(rc));
  // Not waited for by the caller; a small thread reaps it so no zombie stays.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return ok_status();
}

}  // namespace qd::platform
