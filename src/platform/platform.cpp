#include "platform/platform.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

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

Status create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The parents are ordinary folders of the user (~/.local/share, say): the
  // usual modes. Only the folder itself is ours, and it is born 0700, so it
  // is never open to others for a moment.
  if (!dir.parent_path().empty()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return err(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(std::strerror(errno));
  if (!std::filesystem::is_directory(dir, ec)) return err(std::strerror(ENOTDIR));
  return ok_status();
}

Result<int, int> open_private_file(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return make_err(errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    // Left open by an older version: what it holds is the user's alone.
    ::fchmod(fd, st.st_mode & 0700);
  }
  return fd;
}

Status make_private(const std::filesystem::path& data_dir) {
  if (Status made = create_private_dir(data_dir); !made.ok()) {
    return err("cannot create " + data_dir.string() + ": " + made.error());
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
  std::string link(url);
  if (!is_browser_link(link) || link.find('\0') != std::string::npos) {
    return err("Could not open " + link + ": only web and mail links are opened");
  }
  // GIO starts the default handler for the scheme with the link as one
  // argument (no shell in between) and does not wait for it; the handler is
  // started through an intermediate child that is reaped at once, so no
  // zombie is left behind. The handler inherits our umask, which is the
  // user's own.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error)) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return err("Could not open " + link + ": " + text);
  }
  return ok_status();
}

}  // namespace qd::platform
