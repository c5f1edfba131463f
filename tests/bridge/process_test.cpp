// The bridge process over real pipes: command line, environment, the
// reader's line handling, exit, restart and a child that stops reading.
#include <thread>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "bridge_fixture.h"

namespace qd::testing {
namespace {

using Kind = BridgeState::Kind;

// Needs no set-up beyond the fixture's: each test gets its own temporary folder, environment and
// runtime, and the destructor stops the last bridge that was made.
class bridge_process : public BridgeFixture {};

TEST_F(bridge_process, CommandLineTable) {
  struct Case {
    std::string label;
    BridgeSettings settings;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::vector<std::string> expected_tail;  // after the program
  };
  // The trace file lies in the app data folder, so its path is part of each expected command line.
  const std::string trace = (app_data() / "logs" / "bridge-trace.jsonl").string();
  // The settings are progid, pid and python, in that order. Blank strings count as empty and other
  // values are trimmed. QUORIN_BRIDGE_FAKE works by being set at all: its value here is empty and
  // "--fake" still appears.
  std::vector<Case> cases = {
      {"defaults", {}, {}, {"-m", "quorin_bridge", "--trace", trace, "--pid", "0"}},
      {"python of spaces counts as empty", {"", 0, "   "}, {}, {"-m", "quorin_bridge", "--trace", trace, "--pid", "0"}},
      {"pid, trimmed progid, fake", {" Quorin.Application.26 ", 4321, " python3 "}, {{"QUORIN_BRIDGE_FAKE", ""}},
       {"-m", "quorin_bridge", "--trace", trace, "--pid", "4321", "--progid", "Quorin.Application.26", "--fake"}},
      {"progid of spaces is left out", {"  ", 7, ""}, {{"QUORIN_BRIDGE_PYTHON", "python3"}},
       {"-m", "quorin_bridge", "--trace", trace, "--pid", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared inside the loop so that a case's variables are restored before the next case
    // begins.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    // Without this the peer's record from the previous case could be read as if it were the new
    // one.
    std::filesystem::remove(dir_ / "record.json");
    auto b = start_attached(c.settings);
    auto cmd = peer_record()["cmdline"].get<std::vector<std::string>>();
    ASSERT_FALSE(cmd.empty());
    // Only the file name of the program is compared, because the folder depends on how the
    // interpreter was found.
    EXPECT_EQ(std::filesystem::path(cmd[0]).filename(), "python3");
    EXPECT_EQ(std::vector<std::string>(cmd.begin() + 1, cmd.end()), c.expected_tail);
    EXPECT_EQ(peer_record()["cwd"], std::filesystem::canonical(peers_dir()).string());
    // The next case replaces the fixture's bridge, and the destructor stops only the last one.
    bridge_stop(*b);
  }
}

TEST_F(bridge_process, EnvironmentAndWorkingDirectory) {
  // Both variables are set in the parent to values the child must not see: the encoding is
  // overridden with utf-8 and the API key is removed.
  set_env("PYTHONIOENCODING", "latin-1");
  set_env("QUORIN_AI_API_KEY", "sk-secret");
  // QUORIN_BRIDGE_DIR wins over the build-time folder.
  TempDir other;
  // A full copy of the peer works just like the original, so the working directory is what tells
  // which of the two folders was used.
  std::filesystem::copy(peers_dir(), other.path(), std::filesystem::copy_options::recursive);
  set_env("QUORIN_BRIDGE_DIR", other.path().string());
  auto b = make();
  ASSERT_TRUE(bridge_start(b).ok());
  ASSERT_TRUE(wait_until([&] { return bridge_state(*b).kind == Kind::kAttached; }));
  auto rec = peer_record();
  EXPECT_EQ(rec["env"]["PYTHONIOENCODING"], "utf-8");
  EXPECT_FALSE(rec["env"].contains("QUORIN_AI_API_KEY"));
  EXPECT_EQ(rec["cwd"], std::filesystem::canonical(other.path()).string());
}

TEST_F(bridge_process, PackagedProgramBesideTheExecutable) {
  // A packaged bridge: a script that notes its argv and runs the peer.
  auto packaged = dir_ / "exe" / "bridge" / "quorin-bridge";
  std::filesystem::create_directories(packaged.parent_path());
  // The script writes its working directory, its own path and each argument on separate lines,
  // then replaces itself with the peer through exec. The process that was started therefore
  // remains the one that answers.
  write_file(packaged, "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$0\" \"$@\" > \"" + (dir_ / "argv.txt").string() +
                           "\"\nPYTHONPATH=\"" + peers_dir().string() + "\" exec " + direct_python() + " -m quorin_bridge\n");
  ::chmod(packaged.c_str(), 0755);
  // The python setting stays empty, because fast() would fill it in and so choose the interpreter.
  auto b = start_attached(BridgeSettings{"", 12, ""});
  const std::string trace = (app_data() / "logs" / "bridge-trace.jsonl").string();
  // A packaged program runs in its own folder and gets no "-m quorin_bridge"; the remaining
  // arguments are the same as for the interpreter.
  std::string expected = packaged.parent_path().string() + "\n" + packaged.string() + "\n--trace\n" + trace +
                         "\n--pid\n12\n";
  EXPECT_EQ(read_file(dir_ / "argv.txt"), expected);
  bridge_stop(*b);

  // A python setting or QUORIN_BRIDGE_PYTHON chooses interpreter mode.
  std::filesystem::remove(dir_ / "argv.txt");
  // The bridge object already exists at this point, so this works only because a start reads the
  // variable anew. The script would write argv.txt again if it ran.
  set_env("QUORIN_BRIDGE_PYTHON", "python3");
  ASSERT_TRUE(bridge_start(b).ok());
  ASSERT_TRUE(wait_until([&] { return bridge_state(*b).kind == Kind::kAttached; }));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "argv.txt"));
}

TEST_F(bridge_process, PackagedProgramAbsentFallsBackToInterpreter) {
  // A folder where the program should be is not a program.
  std::filesystem::create_directories(dir_ / "exe" / "bridge" / "quorin-bridge");
  // With no program and no python setting, the default interpreter is found through the PATH that
  // the fixture prepared. The "-m" shows that the module was started.
  auto b = start_attached();
  auto cmd = peer_record()["cmdline"].get<std::vector<std::string>>();
  EXPECT_EQ(cmd.at(1), "-m");
}

TEST_F(bridge_process, SpawnFailures) {
  {
    // An empty QUORIN_BRIDGE_PYTHON is an empty program name.
    set_env("QUORIN_BRIDGE_PYTHON", "");
    auto b = make();
    Status s = bridge_start(b);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Could not start the QUORIN bridge (): No such file or directory");
    // The state carries the same text as the returned error, so the caller and the page see one
    // message.
    EXPECT_EQ(bridge_state(*b), BridgeState::failed(s.error()));
  }
  {
    // The empty QUORIN_BRIDGE_PYTHON from the block above is still set. That the message names
    // this path shows that the setting takes precedence over the variable.
    auto b = make(BridgeSettings{"", 0, "/nonexistent/python"});
    auto r = bridge_restart(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not start the QUORIN bridge (/nonexistent/python): No such file or directory");
    auto ev = events();
    ASSERT_GE(ev.size(), 1u);
    EXPECT_EQ(ev.back(), BridgeState::failed(r.error()));
    // Without a process every request fails at once.
    auto req = run(bridge_request(b, "ping", json::Value::object(), 3));
    ASSERT_FALSE(req.ok());
    EXPECT_EQ(req.error(), new_bridge_error("bridge_not_running", "The QUORIN bridge is not running."));
  }
}

TEST_F(bridge_process, StderrLogGrowsAcrossStarts) {
  auto b = start_attached(fast());
  int first = peer_pid(b);
  // The log must be opened for appending: truncating it at the second start would lose the first
  // peer's line.
  ASSERT_TRUE(bridge_restart(b).ok());
  ASSERT_TRUE(wait_until([&] { return bridge_state(*b).kind == Kind::kAttached; }));
  int second = peer_pid(b);
  std::string log = read_file(app_data() / "logs" / "bridge-stderr.log");
  EXPECT_NE(log.find("peer " + std::to_string(first) + " started"), std::string::npos);
  EXPECT_NE(log.find("peer " + std::to_string(second) + " started"), std::string::npos);
}

TEST_F(bridge_process, ExactRequestLine) {
  auto b = start_attached(fast());
  auto r = run(call_tool(b, "list_features", json::Value::object(), 30));
  ASSERT_TRUE(r.ok());
  auto lines = peer_lines();
  ASSERT_FALSE(lines.empty());
  uint64_t id = json::Value::parse(lines.back())["id"].get<uint64_t>();
  // The line is compared as text and not as parsed JSON, which fixes the compact form and the
  // alphabetical order of the keys as well as the content.
  EXPECT_EQ(lines.back(), "{\"id\":" + std::to_string(id) +
                              ",\"jsonrpc\":\"2.0\",\"method\":\"tool.call\",\"params\":{\"arguments\":{},"
                              "\"name\":\"list_features\"}}");
  // The ready task's two requests took ids 1 and 2.
  EXPECT_EQ(id, 3u);
}

TEST_F(bridge_process, AnswersOutOfOrderAreMatchedById) {
  auto b = start_attached(fast());
  // The first answer is held back by the peer until released.
  json::Value slow = {{"tag", "slow"}};
  auto first = launch(bridge_request(b, "hold", slow, 30));
  // Waits until the peer has read the held request, so that the second one is certain to be sent
  // after it.
  ASSERT_TRUE(wait_until([&] { return peer_methods().back() == "hold"; }));
  auto second = launch(bridge_request(b, "echo", json::Value{{"tag", "fast"}}, 30));
  auto fast = second.get();
  // The second answer has arrived while the first request is still open, so answers are not handed
  // out in the order of the requests.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(fast.value()["tag"], "fast");
  auto released = run(bridge_request(b, "release", slow, 30));
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released.value(), json::Value(true));
  auto late = first.get();
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late.value()["tag"], "slow");
}

// Crafted answer lines ("{id}" = the request's id).
TEST_F(bridge_process, ReaderLineHandling) {
  auto b = start_attached(fast());
  // Longer than the 8 KiB named in the case below, so the line has to be put together from several
  // reads.
  const std::string big(20000, 'x');
  struct Case {
    std::string label;
    std::vector<std::string> lines;
    BridgeResult expected;
  };
  // The code inside "data" replaces the numeric JSON-RPC code, and the hint is lifted out as well,
  // while the data itself is kept whole. Without a code in the data the general "bridge_error" is
  // used.
  BridgeError with_data = new_bridge_error("not_running", "QUORIN is closed.");
  with_data.hint = "Start QUORIN.";
  with_data.data = {{"code", "not_running"}, {"hint", "Start QUORIN."}};
  BridgeError plain_data = new_bridge_error("bridge_error", "Boom");
  plain_data.data = {{"detail", 1}};
  // An "error" key decides the outcome by its presence: null still gives an error, with default
  // text, and a result beside it is ignored. An answer with neither key is a success with null.
  // Lines that match no waiting request are skipped without disturbing the ones after them.
  std::vector<Case> cases = {
      {"crlf", {"{\"id\":{id},\"jsonrpc\":\"2.0\",\"result\":{\"x\":1}}\r\n"}, json::Value{{"x", 1}}},
      {"result absent", {"{\"id\":{id}}\n"}, json::Value()},
      {"error null", {"{\"id\":{id},\"error\":null}\n"}, make_err(new_bridge_error("bridge_error", "Bridge error"))},
      {"error and result", {"{\"id\":{id},\"result\":1,\"error\":{\"message\":\"Boom\",\"data\":{\"detail\":1}}}\n"},
       make_err(plain_data)},
      {"error with code and hint",
       {"{\"id\":{id},\"error\":{\"code\":-32000,\"message\":\"QUORIN is closed.\",\"data\":{\"code\":\"not_running\","
        "\"hint\":\"Start QUORIN.\"}}}\n"},
       make_err(with_data)},
      {"id 0 and garbage are dropped", {"{\"id\":0,\"result\":0}\n", "hello\n", "\n", "[1,2]\n", "{\"id\":{id},\"result\":2}\n"},
       json::Value(2)},
      {"line over 8 KiB", {"{\"id\":{id},\"result\":\"" + big + "\"}\n"}, json::Value(big)},
      {"unterminated pieces join", {"{\"id\":{id},", "\"result\":\"joined\"}\n"}, json::Value("joined")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The peer writes the given lines as they are, with the request's id filled in, so the
    // reader's handling is tested on real pipe output.
    auto r = run(bridge_request(b, "raw", json::Value{{"lines", c.lines}}, 5));
    // Must hold before the branches below, since each reads a side of the result that exists only
    // if both agree.
    ASSERT_EQ(r.ok(), c.expected.ok());
    if (r.ok()) {
      EXPECT_EQ(r.value(), c.expected.value());
    } else {
      EXPECT_EQ(r.error(), c.expected.error());
    }
  }
  // None of the odd lines may have moved the bridge out of Attached.
  EXPECT_EQ(bridge_state(*b).kind, Kind::kAttached);
}

TEST_F(bridge_process, StringIdIsANotification) {
  auto b = start_attached(fast());
  // The first line carries the right number but as a string, so it must not answer the request. It
  // is taken as a notification, and the second line gives the answer.
  auto r = run(bridge_request(
      b, "raw",
      json::Value{{"lines",
                   {"{\"id\":\"{id}\",\"method\":\"session.changed\",\"params\":{\"attached\":false}}\n",
                    "{\"id\":{id},\"result\":true}\n"}}},
      5));
  ASSERT_TRUE(r.ok());
  // No waiting is needed: lines are handled in order, so the notification has taken effect before
  // the answer that follows it is delivered.
  EXPECT_EQ(bridge_state(*b), BridgeState::detached("The connection to QUORIN was lost."));
}

TEST_F(bridge_process, NotificationsMoveTheBaseState) {
  auto b = start_attached(fast());
  // Puts an ordinary answer behind the notification. Once the request returns, the notification
  // has been handled, and the state can be checked at once.
  auto send = [&](const std::string& line) {
    ASSERT_TRUE(run(bridge_request(b, "raw", json::Value{{"lines", {line, "{\"id\":{id},\"result\":1}\n"}}}, 5)).ok());
  };
  send("{\"method\":\"session.changed\",\"params\":{\"attached\":true}}\n");
  EXPECT_EQ(bridge_state(*b).kind, Kind::kAttached);
  send("{\"method\":\"bridge.fatal\",\"params\":{\"message\":\"No COM.\"}}\n");
  EXPECT_EQ(bridge_state(*b), BridgeState::failed("No COM."));
  // Without parameters a default message takes the place of the earlier "No COM.", so a new fatal
  // notification overwrites the old text.
  send("{\"method\":\"bridge.fatal\"}\n");
  EXPECT_EQ(bridge_state(*b), BridgeState::failed("The bridge failed to start."));
  // An unknown method is ignored and leaves the state as it was.
  send("{\"method\":\"something.else\"}\n");
  EXPECT_EQ(bridge_state(*b), BridgeState::failed("The bridge failed to start."));
}

// Output that can no longer be trusted ends the process with it: waiting and
// later requests fail at once, and the process does not linger.
TEST_F(bridge_process, UnreadableOutputStopsTheBridge) {
  struct Case {
    std::string label;
    std::string method;  // the request that makes the peer write it
    std::string params;
    BridgeError waiting_error;
    BridgeState state;
  };
  // The message for the waiting requests is shorter than the one in the state, which also points
  // to the log file.
  const auto exited = new_bridge_error("bridge_exited", "The bridge process exited.");
  std::vector<Case> cases = {
      // "{"result":"\xff"}" followed by a newline.
      {"invalid UTF-8", "raw", R"({"hex":["7b22726573756c74223a22ff227d0a"]})",
       exited, BridgeState::failed("The QUORIN bridge process exited. See logs/bridge-stderr.log.")},
      {"a line over 64 MiB", "flood", R"({"size":67108865})",
       new_bridge_error("bridge_exited", "The bridge sent a message longer than 64 MiB."),
       BridgeState::failed(
           "The QUORIN bridge sent a message longer than 64 MiB and was stopped. See logs/bridge-stderr.log.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto b = start_attached(fast());
    int pid = peer_pid(b);
    // Tracked, so that a Busy state lies over the base state when the output fails. It is never
    // answered, so it can end only through the failure or its own time-out.
    auto waiting = launch(tracked_request(b, "list_features", "never", json::Value::object(), 30));
    // The peer must have read this request first; otherwise the next one could end the process
    // before it was sent.
    ASSERT_TRUE(wait_until([&] { return peer_methods().back() == "never"; }));
    const auto started = std::chrono::steady_clock::now();
    // The request that provokes the bad output fails with it too. The flood asks for 67108865
    // bytes, one more than 64 * 1024 * 1024.
    auto r = run(bridge_request(b, c.method, json::Value::parse(c.params), 30));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.waiting_error);
    // Both end with the output, well before their own 30 s time-outs.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), c.waiting_error);
    EXPECT_EQ(bridge_state(*b), c.state) << "Failed over the Busy overlay";
    auto later = run(bridge_request(b, "echo", json::Value::object(), 30));
    ASSERT_FALSE(later.ok());
    // Requests made after the failure get a different code from those that were waiting: there is
    // no longer a process to send them to.
    EXPECT_EQ(later.error(), new_bridge_error("bridge_not_running", "The QUORIN bridge is not running."));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(process_gone(pid)) << "the bridge outlived its output";
    // A restart brings it back.
    ASSERT_TRUE(bridge_restart(b).ok());
    ASSERT_TRUE(wait_until([&] { return bridge_state(*b).kind == Kind::kAttached; }));
    EXPECT_TRUE(run(bridge_request(b, "echo", json::Value::object(), 5)).ok());
    bridge_stop(*b);
  }
}

TEST_F(bridge_process, ChildExitFailsWaitingRequestsAndShowsFailedOverBusy) {
  auto b = start_attached(fast());
  int pid = peer_pid(b);
  // One plain and one tracked request, because both kinds must be failed by the exit while only
  // the tracked one shows Busy.
  auto plain = launch(bridge_request(b, "never", json::Value::object(), 30));
  auto tracked = launch(tracked_request(b, "list_features", "never", json::Value::object(), 30));
  // Busy shows before the request's line is written: wait until the bridge
  // has read both, or "exit" could overtake one.
  ASSERT_TRUE(wait_until([&] {
    auto m = peer_methods();
    return std::count(m.begin(), m.end(), "never") == 2;
  }));
  ASSERT_EQ(bridge_state(*b).kind, Kind::kBusy);
  // The peer exits instead of answering, so this request fails together with the two that were
  // already waiting.
  auto exit = run(bridge_request(b, "exit", json::Value::object(), 30));
  for (auto* r : {&exit}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), new_bridge_error("bridge_exited", "The bridge process exited."));
  }
  EXPECT_EQ(plain.get().error().message, "The bridge process exited.");
  EXPECT_EQ(tracked.get().error().code, "bridge_exited");
  const auto failed = BridgeState::failed("The QUORIN bridge process exited. See logs/bridge-stderr.log.");
  // The requests may be failed a moment before the state changes, so the state is waited for.
  EXPECT_TRUE(wait_until([&] { return bridge_state(*b) == failed; }));
  EXPECT_EQ(events().back(), failed);
  EXPECT_TRUE(process_gone(pid)) << "the exited bridge was not reaped";
}

TEST_F(bridge_process, RestartContinuesIdsAndSilencesTheOldReader) {
  auto b = start_attached(fast());
  int old_pid = peer_pid(b);
  auto waiting = launch(bridge_request(b, "never", json::Value::object(), 30));
  ASSERT_TRUE(wait_until([&] { return peer_methods().back() == "never"; }));
  // Kept to compare with the ids of the next process. The log is shared by both processes, which
  // is why the old request can still be read.
  uint64_t last_old_id = peer_requests().back()["id"].get<uint64_t>();
  clear_events();
  ASSERT_TRUE(bridge_restart(b).ok());
  auto w = waiting.get();
  ASSERT_FALSE(w.ok());
  // The code is the same as for a crash, but the message tells a restart apart from an exit.
  EXPECT_EQ(w.error(), new_bridge_error("bridge_exited", "The bridge was restarted."));
  ASSERT_TRUE(wait_until([&] { return bridge_state(*b).kind == Kind::kAttached; }));
  EXPECT_TRUE(process_gone(old_pid));
  // Starting, then the new process's Detached and Attached: never the old
  // reader's Failed.
  for (const auto& e : events()) EXPECT_NE(e.kind, Kind::kFailed);
  EXPECT_EQ(events().front(), BridgeState::starting());
  auto reqs = peer_requests();
  EXPECT_EQ(reqs.back()["method"], "session.attach");
  // The second line from the end is the new process's first request. Its id follows the last old
  // one, so the counter belongs to the bridge and not to the process; a late answer from the old
  // peer could not match a new request.
  EXPECT_EQ(reqs[reqs.size() - 2]["id"].get<uint64_t>(), last_old_id + 1);
}

TEST_F(bridge_process, StartWithoutStopReapsThePreviousChild) {
  auto b = start_attached(fast());
  int old_pid = peer_pid(b);
  // Starting a running bridge replaces its process. The old one has to be ended and waited for,
  // since process_gone() does not accept a zombie.
  ASSERT_TRUE(bridge_start(b).ok());
  EXPECT_TRUE(process_gone(old_pid));
  ASSERT_TRUE(wait_until([&] { return bridge_state(*b).kind == Kind::kAttached; }));
  EXPECT_NE(peer_pid(b), old_pid);
}

TEST_F(bridge_process, RestartDoesNotHangOnAChildThatStoppedReading) {
  auto b = start_attached(fast());
  int pid = peer_pid(b);
  // The peer confirms this request and then leaves its input alone, so whatever is sent next stays
  // in the pipe.
  ASSERT_TRUE(run(bridge_request(b, "stop_reading", json::Value::object(), 5)).ok());
  // 1 MB does not fit the pipe: the writer blocks inside its write.
  json::Value huge = {{"blob", std::string(1 << 20, 'y')}};
  // The time-out of 600 seconds rules itself out as the reason these requests end later.
  auto big = launch(bridge_request(b, "echo", huge, 600));
  auto queued = launch(bridge_request(b, "echo", json::Value::object(), 600));
  // The big line has begun to go out (more bytes wait in the pipe than the
  // small request holds), and it cannot fit: its writer is stuck inside the
  // write. The pipe's fill level is read through a second reader on it that
  // takes nothing out.
  int probe = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The probe counts as a reader of the pipe, so it has to be closed before the restart. While it
  // is open, a write would not fail with "Broken pipe" when the child goes away.
  ASSERT_GE(probe, 0);
  // Checks the assumption of the test: had the pipe room for the whole line, the writer would not
  // block.
  ASSERT_LT(static_cast<size_t>(::fcntl(probe, F_GETPIPE_SZ)), huge.dump().size());
  int queued_bytes = 0;
  EXPECT_TRUE(wait_until([&] { return ::ioctl(probe, FIONREAD, &queued_bytes) == 0 && queued_bytes > 4096; }))
      << queued_bytes << " bytes in the pipe";
  ::close(probe);
  EXPECT_EQ(big.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge_restart(b).ok());
  // A restart that waited for the blocked writer before ending the child would hang, as only the
  // child's end frees that writer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_EQ(big.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The blocked write fails once the child is gone (SIGPIPE is ignored); the
  // small one either went into the pipe before it or is queued behind it.
  const auto broken = new_bridge_error("bridge_not_running", "Bridge write failed: Broken pipe");
  auto r = big.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), broken);
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto q = queued.get();
  ASSERT_FALSE(q.ok());
  // Code "bridge_exited" means the small line was already in the pipe and its request was waiting
  // for an answer. Otherwise it had not been written, and it must fail with the same write error
  // as the big one.
  if (q.error().code != "bridge_exited") {
    EXPECT_EQ(q.error(), broken);
  }
  ASSERT_TRUE(wait_until([&] { return bridge_state(*b).kind == Kind::kAttached; }));
  // The writer of the new process must not be held up by what was queued for the old one.
  EXPECT_TRUE(run(bridge_request(b, "echo", json::Value::object(), 5)).ok());
}

// The output is read on the runtime's own workers: starts and restarts add
// no thread to the program.
TEST_F(bridge_process, NoThreadPerProcess) {
  // On Linux this folder has one entry for each thread of the program.
  auto thread_count = [] {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)entry;
      ++n;
    }
    return n;
  };
  auto b = make(fast());
  // Counted after the bridge is made but before its first start, so the runtime's workers are
  // included and a thread added by a start would show.
  const size_t before = thread_count();
  for (int i = 0; i < 3; ++i) {
    // The first round restarts a bridge that was never started, which works like a plain start.
    ASSERT_TRUE(bridge_restart(b).ok());
    ASSERT_TRUE(wait_until([&] { return bridge_state(*b).kind == Kind::kAttached; }));
    ASSERT_TRUE(run(bridge_request(b, "echo", json::Value::object(), 5)).ok());
  }
  // The third process is still running here, so a reader thread kept for it would be counted, as
  // would one left over from the earlier two.
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace qd::testing
