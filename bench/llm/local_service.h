// A fast local chat service for the benchmarks: a child process (forked
// before the benchmark starts any thread) that answers every POST with a
// server-sent-events stream, one write per event, over keep-alive HTTP/1.1
// connections with chunked framing. Its time is its own process's, so the
// benchmark's CPU figures hold only the client side.
//
// `pick(path, body)` chooses the events of an answer; it runs in the child.
// The first body seen for each path is kept in `bodies_dir` as
// "<path without slashes>.json", so that a floor can send the very same
// request bodies.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qd::bench {

class LocalService {
 public:
  using Pick = std::function<std::vector<std::string>(const std::string& path, const std::string& body)>;

  LocalService(Pick pick, std::filesystem::path bodies_dir) : dir_(std::move(bodies_dir)) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s, 64) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("local service");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
      serve(s, std::move(pick));
      _exit(0);
    }
    close(s);
  }
  ~LocalService() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string body_of(const std::string& path) const {
    std::ifstream in(dir_ / file_name(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static std::string file_name(std::string path) {
    std::erase(path, '/');
    return path + ".json";
  }

  void serve(int s, Pick pick) {
    for (;;) {
      const int fd = accept(s, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread([this, fd, &pick] { connection(fd, pick); }).detach();
    }
  }

  static bool write_all(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  void connection(int fd, const Pick& pick) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[65536];
    for (;;) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          close(fd);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string head = in.substr(0, head_end);
      size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        const size_t at = head.find(name);
        if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      }
      while (in.size() < head_end + 4 + length) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          close(fd);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string body = in.substr(head_end + 4, length);
      in.erase(0, head_end + 4 + length);
      const size_t sp = head.find(' ');
      const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard<std::mutex> lock(seen_mutex_);
        if (seen_.insert(path).second) std::ofstream(dir_ / file_name(path), std::ios::binary) << body;
      }
      if (!write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")) {
        break;
      }
      bool ok = true;
      for (const auto& event : pick(path, body)) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        ok = ok && write_all(fd, size + event + "\r\n");
      }
      if (!ok || !write_all(fd, "0\r\n\r\n")) break;
    }
    close(fd);
  }

  std::filesystem::path dir_;
  std::mutex seen_mutex_;
  std::set<std::string> seen_;  // in the child
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qd::bench
