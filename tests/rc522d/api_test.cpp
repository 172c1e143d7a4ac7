// rc522d's socket API against the real service on the emulator (rc522-sim;
// while the service waits on its sockets the emulator's clock follows the
// real one, so scenario times are reached in real time).  --sim=COMMAND is
// the rc522-sim command ('|'-separated), --daemon=PATH the program.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../common/case_names.h"
#include "api_client.h"
#include "process.h"
#include "split.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// main fills both from the command line before RUN_ALL_TESTS, and the tests only read them.
// sim_command packs a program and its arguments into one string; it is split at '|' wherever an
// argv is built, so an argument may itself contain spaces.
std::string sim_command, daemon_program;

// A file that cannot be opened gives an empty string and no error, so a caller that needs the file
// has to check for empty text itself, as the metrics test does.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One connection to the socket, read with a bound on every wait.
class Conn {
 public:
  // A failed connect does not throw: the descriptor is closed and fd_ goes back to -1, which is
  // what ok() tests. The constructor returns once the connection is made, which does not yet mean
  // that the service has accepted it; tests that need that wait for an answer.
  explicit Conn(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the array is copied into the zeroed structure, so the path stays
    // terminated. Socket paths therefore have to be shorter than sun_path, which is why the test
    // folders have short names.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;
  bool ok() const { return fd_ >= 0; }
  // The socket is blocking and may take only part of the text, hence the loop. MSG_NOSIGNAL turns
  // a write to a closed connection into an error instead of a SIGPIPE that would end the whole
  // test program. An error is not reported here; the caller notices it when next() yields no
  // answer.
  void send(const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // The next line as JSON; nullopt at the end of the connection or after `timeout`.
  std::optional<json> next(std::chrono::milliseconds timeout = 10s) {
    // The deadline is fixed once for the whole line, so a line that trickles in over several recv
    // calls cannot stretch the wait beyond `timeout`.
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the deadline and eof_ are looked at. One recv can bring
      // several lines, and those already received are still handed out one per call after the
      // service has closed the connection. Bytes after the newline stay in buf_ for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // A partial line left in buf_ at the end is not returned. Both cases give nullopt; eof_ is
      // what tells them apart, and at_end() depends on it. Since `left` is at least 1 ms past this
      // point, poll never gets a negative timeout, which would mean waiting forever.
      if (left <= 0ms || eof_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round the loop again, where the remaining time is
      // computed afresh and decides whether to stop.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      // A reset connection counts as ended just like an orderly close, because a service that
      // closes with unread input may cause either.
      if (n <= 0) eof_ = true;
      else buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // Takes the next line as the answer without comparing ids. On a subscribed connection the events
  // that are due must be read first, or one of them would be returned in place of the answer. With
  // no answer the result is a null json, on which further [] lookups give null again, so the
  // caller's comparison fails instead of the program crashing.
  json call(const std::string &method, const json &params = json::object()) {
    send(json{{"id", ++id_}, {"method", method}, {"params", params}}.dump() + "\n");
    auto a = next();
    return a ? *a : json();
  }
  // True only if the connection ended with no complete line left to read. A mere timeout gives
  // false, and so does a pending line, which is consumed by the check; read the expected answers
  // before calling this.
  bool at_end(std::chrono::milliseconds timeout = 10s) { return !next(timeout) && eof_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  int id_ = 0;
};

// rc522d under rc522-sim in a temporary folder, with the API on.
class Service {
 public:
  // Writes the configuration, starts the program under the emulator and waits until it listens.
  // Each statement becomes one --line argument. duration_ms bounds the run in emulator time, so it
  // must exceed the time a test needs, unless the test waits for the run to end by itself.
  Service(const std::vector<std::string> &statements, int duration_ms, const std::string &api_toml,
          const std::string &extra_toml = "", const std::string &trace = "") {
    // The process id separates test programs running at the same time, the counter the services
    // within one program, so no two share a folder or a socket.
    dir_ = fs::temp_directory_path() / ("rc522d-api-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    socket_ = (dir_ / "s.sock").string();
    std::string extra = extra_toml;
    // Each round replaces the first @DIR@ that is left and searches again from the start. It ends
    // because the folder's path does not contain the marker.
    for (auto at = extra.find("@DIR@"); at != std::string::npos; at = extra.find("@DIR@"))
      extra.replace(at, 5, dir_.string());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program that reads it is started. api_toml comes directly after the socket line
    // and so adds keys to [api]; extra_toml follows it and can open tables of its own.
    std::ofstream(dir_ / "c.toml")
        << "[service]\nhealth_interval_ms = 1000\n[[reader]]\nname = \"desk\"\n[api]\nsocket = \"" << socket_ << "\"\n"
        << api_toml << extra;
    std::vector<std::string> argv = split(sim_command, '|');
    for (const auto &s : statements) argv.insert(argv.end(), {"--line", s});
    if (!trace.empty()) argv.insert(argv.end(), {"--trace", trace});
    // What stands before "--" is for the emulator, what follows is the command it runs. Options
    // added to argv after this point would reach the service instead.
    argv.insert(argv.end(), {"--duration", std::to_string(duration_ms), "--", daemon_program, "--config",
                             (dir_ / "c.toml").string()});
    process_ = std::make_unique<Process>(argv);
    // The log line is the sign that clients can connect; connecting earlier could find no socket.
    // A failure is only recorded, since a constructor cannot use ASSERT, so each test checks up()
    // first.
    up_ = process_->wait_err("api: listening on", 20s);
  }
  ~Service() {
    // The process object goes before the folder, so that the files are not removed while it still
    // exists. The error_code form of remove_all keeps a failed removal from throwing out of the
    // destructor.
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool up() const { return up_; }
  const std::string &socket() const { return socket_; }
  fs::path dir() const { return dir_; }
  Process &process() { return *process_; }
  int wait() { return process_->wait(60s); }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::string socket_;
  std::unique_ptr<Process> process_;
  bool up_ = false;
};

// Statement that defines the card; the API reports its UID in lower case, as 0a1b00ff. Tests that
// give no "enters" statement for it count on the card being in the field from the start.
const char *A = "card A mifare-classic-1k:uid=0A1B00FF";

// ---- The protocol: each method, each error code, malformed input ----

struct Exchange {
  const char *name;
  const char *request;  // one line, sent as is
  // Null where the id cannot be told from the line: the text does not parse, or it is not an
  // object. In the other rows the answer must carry the id back unchanged, whatever its JSON type.
  json id;              // expected "id" of the answer
  const char *error;    // expected error code, or nullptr for a result
};

// One service is shared by the tests of this suite, which saves a start for each. They therefore
// have to finish together within its 30000 ms, must leave it running, and cannot expect exact
// totals of connections, since earlier tests add to them.
class Protocol : public testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new Service({A, "A enters at 500 ms"}, 30000, "history = 16\n"); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static Service *service_;
};
Service *Protocol::service_ = nullptr;

TEST_F(Protocol, EveryMethodAndErrorCode) {
  ASSERT_TRUE(service_->up()) << service_->process().err();
  // The rows run in order on one connection. The unsubscribe row directly follows the successful
  // subscribe, so that later rows read answers on a connection that gets no events; the further
  // subscribe rows are refused and start none. The request with id 6 is cut off after "method":,
  // so its answer has a null id and not 6.
  const Exchange table[] = {
      {"hello", R"({"id":1,"method":"hello"})", 1, nullptr},
      {"readers", R"({"id":2,"method":"readers","params":{}})", 2, nullptr},
      {"status", R"({"id":"s","method":"status"})", "s", nullptr},
      {"subscribe", R"({"id":4,"method":"subscribe"})", 4, nullptr},
      {"unsubscribe", R"({"id":5,"method":"unsubscribe"})", 5, nullptr},
      {"not JSON", R"({"id":6,"method":)", nullptr, "parse-error"},
      {"not an object", R"([1,2,3])", nullptr, "invalid-request"},
      {"no method", R"({"id":7})", 7, "invalid-request"},
      {"method not a string", R"({"id":8,"method":5})", 8, "invalid-request"},
      {"params not an object", R"({"id":9,"method":"hello","params":[1]})", 9, "invalid-request"},
      {"unknown method", R"({"id":10,"method":"card.teleport"})", 10, "unknown-method"},
      {"since names no reader", R"({"id":11,"method":"subscribe","params":{"since":{"gate":1}}})", 11,
       "unknown-reader"},
      {"since negative", R"({"id":12,"method":"subscribe","params":{"since":{"desk":-1}}})", 12, "invalid-params"},
      {"since not an object", R"({"id":13,"method":"subscribe","params":{"since":5}})", 13, "invalid-params"},
      {"id of any JSON type", R"({"id":[1,{"a":2}],"method":"hello"})", json::array({1, {{"a", 2}}}), nullptr},
  };
  Conn c(service_->socket());
  ASSERT_TRUE(c.ok());
  for (const auto &x : table) {
    // Two newlines follow each request. If the blank line were answered, that extra answer would
    // be read for the next row and its id would not match.
    c.send(std::string(x.request) + "\n\n");  // a blank line is ignored, not answered
    auto a = c.next();
    ASSERT_TRUE(a) << x.name;
    EXPECT_EQ((*a)["id"], x.id) << x.name << ": " << a->dump();
    if (x.error) {
      ASSERT_TRUE(a->contains("error")) << x.name << ": " << a->dump();
      EXPECT_EQ((*a)["error"]["code"], x.error) << x.name;
      EXPECT_FALSE((*a)["error"]["message"].get<std::string>().empty()) << x.name;
    } else {
      EXPECT_TRUE(a->contains("result")) << x.name << ": " << a->dump();
    }
  }
}

TEST_F(Protocol, AnswersDescribeTheService) {
  ASSERT_TRUE(service_->up());
  Conn c(service_->socket());
  json hello = c.call("hello")["result"];
  EXPECT_EQ(hello["protocol"], 1);
  EXPECT_EQ(hello["service"], "rc522d");
  EXPECT_EQ(hello["readers"], json::array({"desk"}));
  EXPECT_EQ(hello["allow_write"], false);
  EXPECT_EQ(hello["instance"].get<std::string>().size(), 16u);
  // The card entered at 500 ms (virtual time, which runs at the pace of real time here).
  json r;
  // Asks up to 100 times with 50 ms between, about 5 s, because this test may run before the card
  // has entered or long after. The checks below use the last answer taken.
  for (int i = 0; i < 100; ++i) {
    r = c.call("readers")["result"]["readers"][0];
    if (!r["present"].empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r["name"], "desk");
  EXPECT_EQ(r["bus"], "spi");
  EXPECT_EQ(r["state"], "up");
  EXPECT_TRUE(r["lost_reason"].is_null());
  // An ASSERT, because the next line indexes the first entry and needs it to exist.
  ASSERT_EQ(r["present"].size(), 1u) << r.dump();
  EXPECT_EQ(r["present"][0]["uid"], "0a1b00ff");
  EXPECT_EQ(r["last_seq"], 1);
  EXPECT_EQ(r["counters"]["events"]["arrived"], 1);
  EXPECT_GT(r["counters"]["polls"].get<int>(), 0);
  json s = c.call("status")["result"];
  EXPECT_EQ(s["readers"]["up"], 1);
  // At least 1 and not exactly 1: connections of earlier tests in the suite may not have been
  // cleaned up yet when the service counts.
  EXPECT_GE(s["api"]["clients"].get<int>(), 1);
  EXPECT_GT(s["bus_accesses"].get<int>(), 0);
  EXPECT_TRUE(s["mqtt"].is_null());
}

TEST_F(Protocol, SocketIsGroupOnlyAndClientsAreNamedInTheLog) {
  ASSERT_TRUE(service_->up());
  struct stat st {};
  ASSERT_EQ(stat(service_->socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Read and write for the owner and the group, nothing for others. The mask drops the file type
  // bits, which S_ISSOCK has checked already.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  Conn c(service_->socket());
  c.call("hello");
  // The test process is the client, so its own ids are expected. The client never sends them; the
  // service has to find them out from the connection.
  std::string who = "(pid " + std::to_string(getpid()) + ", uid " + std::to_string(getuid()) + ") connected";
  EXPECT_TRUE(service_->process().wait_err(who, 5s)) << service_->process().err();
}

TEST_F(Protocol, OverLongLineIsAnsweredAndTheConnectionClosed) {
  ASSERT_TRUE(service_->up());
  Conn c(service_->socket());
  // 70000 bytes are 4464 more than 65536. As no newline is sent, the service cannot wait for the
  // end of the line but has to act on the length alone.
  c.send(std::string(70000, 'x'));  // no newline yet: 64 KiB is the bound
  auto a = c.next();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["error"]["code"], "line-too-long");
  EXPECT_TRUE(c.at_end());
  // The service goes on serving others.
  Conn d(service_->socket());
  EXPECT_EQ(d.call("hello")["result"]["protocol"], 1);
}

TEST_F(Protocol, ClientThatVanishesMidRequestDoesNotHurtTheService) {
  ASSERT_TRUE(service_->up());
  // The destructor closes the connection at the end of each round, right after sending. Repeating
  // it 20 times gives the service the chance to meet the close at different moments: before
  // reading, while answering, or with the half line buffered.
  for (int i = 0; i < 20; ++i) {
    Conn c(service_->socket());
    c.send(R"({"id":1,"method":"readers"})"
           "\n"
           R"({"id":2,"meth)");  // closed with half a line and an answer unread
  }
  Conn d(service_->socket());
  EXPECT_EQ(d.call("status")["result"]["readers"]["up"], 1);
}

TEST_F(Protocol, ClientFunctionForOtherPrograms) {
  ASSERT_TRUE(service_->up());
  auto hello = rc522d::api_hello(service_->socket());
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["readers"], json::array({"desk"}));
  json a = rc522d::api_call(service_->socket(), "card.teleport");
  EXPECT_EQ(a["error"]["code"], "unknown-method");
  // A path in the service's folder at which nothing listens. The lookup functions report it as an
  // empty result, whereas api_call throws, as checked at the end of this test.
  std::string none = (service_->dir() / "none.sock").string();
  EXPECT_FALSE(rc522d::api_hello(none));
  // Which reader of the service uses a device: the configured node, or the only reader.
  json r = rc522d::api_call(service_->socket(), "readers")["result"]["readers"][0];
  EXPECT_EQ(rc522d::api_reader_for_device(service_->socket(), r["device"]), "desk");
  EXPECT_EQ(rc522d::api_reader_for_device(service_->socket(), ""), "desk");
  EXPECT_FALSE(rc522d::api_reader_for_device(service_->socket(), "/dev/i2c-7"));
  EXPECT_FALSE(rc522d::api_reader_for_device(none, ""));
  // Its entry of the readers answer (rc522-card names its bus and device; the counters move on).
  for (const std::string &device : {r["device"].get<std::string>(), std::string()}) {
    const auto entry = rc522d::api_reader_entry(service_->socket(), device);
    ASSERT_TRUE(entry) << device;
    EXPECT_EQ((*entry)["name"], "desk") << device;
    EXPECT_EQ((*entry)["bus"], r["bus"]) << device;
    EXPECT_EQ((*entry)["device"], r["device"]) << device;
  }
  EXPECT_FALSE(rc522d::api_reader_entry(service_->socket(), "/dev/i2c-7"));
  EXPECT_FALSE(rc522d::api_reader_entry(none, ""));
  try {
    rc522d::api_call(none, "hello");
    ADD_FAILURE() << "no exception for a missing socket";
  } catch (const rc522d::ApiUnreachable &e) {
    // The whole text is compared: the path, the call that failed and the system's message for
    // ENOENT. Programs that print the exception show exactly this.
    EXPECT_EQ(std::string(e.what()), none + ": connect: No such file or directory");
  }
}

// ---- A reload keeps the socket and its clients ----

TEST(Reload, KeepsConnectionsAndTakesTheNewSettings) {
  // The card enters only at 2500 ms so that the subscription and the reload come first; the
  // arrival then proves that the subscription outlived the reload.
  Service s({A, "A enters at 2500 ms"}, 6000, "");
  ASSERT_TRUE(s.up()) << s.process().err();
  Conn c(s.socket());
  json first = c.call("hello")["result"];
  EXPECT_EQ(first["allow_write"], false);
  ASSERT_TRUE(c.call("subscribe").contains("result"));
  // Appending works because no extra_toml was given: [api] is the last table in the file, so the
  // new keys belong to it. The temporary stream is closed before the signal is sent.
  std::ofstream(s.dir() / "c.toml", std::ios::app) << "allow_write = true\nhistory = 8\n";
  s.process().signal(SIGHUP);
  ASSERT_TRUE(s.process().wait_err("reloaded", 10s)) << s.process().err();
  auto e = c.next();  // the arrival at 2500 ms, on the connection made before the reload
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "arrived");
  EXPECT_EQ((*e)["seq"], 1);
  // Asked only after the arrival has been read, so the next line on this subscribed connection is
  // the answer. The same instance value as before tells clients that sequence numbers still
  // continue the same count.
  json after = c.call("hello")["result"];
  EXPECT_EQ(after["allow_write"], true);
  EXPECT_EQ(after["instance"], first["instance"]);
}

TEST(Stop, EndsConnectionsAndRemovesTheSocket) {
  Service s({A}, 30000, "");
  ASSERT_TRUE(s.up()) << s.process().err();
  Conn c(s.socket());
  ASSERT_TRUE(c.call("subscribe").contains("result"));
  s.process().signal(SIGTERM);
  EXPECT_TRUE(c.at_end()) << "the subscriber sees the end of the connection";
  // SIGTERM has to be handled as an orderly stop: exit status 0, not death by the signal. Waiting
  // here also makes sure the process is gone before the socket file is looked for.
  EXPECT_EQ(s.wait(), 0) << s.process().err();
  EXPECT_FALSE(fs::exists(s.socket()));
}

TEST(Reload, ToAnotherSocketMovesTheService) {
  Service s({A}, 20000, "");
  ASSERT_TRUE(s.up()) << s.process().err();
  Conn old_client(s.socket());
  ASSERT_TRUE(old_client.call("hello").contains("result"));
  std::string moved = (s.dir() / "moved.sock").string();
  std::string text = read_file((s.dir() / "c.toml").string());
  // Only the path between the quotes is replaced, so the rest of the settings stay as they were.
  // s.socket() keeps naming the old path afterwards; the new one is reached through `moved`.
  text.replace(text.find(s.socket()), s.socket().size(), moved);
  std::ofstream(s.dir() / "c.toml") << text;
  s.process().signal(SIGHUP);
  ASSERT_TRUE(s.process().wait_err("reloaded", 10s)) << s.process().err();
  EXPECT_TRUE(old_client.at_end()) << "the old socket's clients are closed";
  EXPECT_FALSE(fs::exists(s.socket())) << "the old socket is removed";
  Conn c(moved);
  EXPECT_EQ(c.call("hello")["result"]["readers"], json::array({"desk"}));
}

// ---- Subscriptions that reconnect ----

TEST(Subscribe, ReconnectGetsExactlyTheMissedEvents) {
  // Six events, numbered 1 to 6: arrivals at 300, 1700 and 3100 ms, departures at 1000, 2400 and
  // 3800 ms. The gaps leave time to disconnect after number 2 and to come back while later ones
  // are still to happen.
  Service s({A, "A enters at 300 ms", "A leaves at 1000 ms", "A enters at 1700 ms", "A leaves at 2400 ms",
             "A enters at 3100 ms", "A leaves at 3800 ms"},
            6000, "");
  ASSERT_TRUE(s.up()) << s.process().err();
  std::uint64_t last = 0;
  {
    Conn c(s.socket());
    json a = c.call("subscribe");
    ASSERT_TRUE(a.contains("result")) << a.dump();
    for (int i = 0; i < 2; ++i) {
      auto e = c.next();
      ASSERT_TRUE(e);
      EXPECT_EQ((*e)["seq"], ++last);
    }
  }  // gone after seq 2
  Conn probe(s.socket());
  // Waits, for about 4 s at most, until number 4 has happened, so that at least 3 and 4 were
  // missed. A separate connection asks, since it is not subscribed and its answers cannot be mixed
  // with events.
  for (int i = 0; i < 200 && probe.call("readers")["result"]["readers"][0]["last_seq"].get<int>() < 4; ++i)
    std::this_thread::sleep_for(20ms);
  Conn c(s.socket());
  json a = c.call("subscribe", {{"since", {{"desk", last}}}});
  ASSERT_TRUE(a.contains("result")) << a.dump();
  EXPECT_EQ(a["result"]["gap"]["desk"], 0);
  std::uint64_t replayed = a["result"]["replayed"];
  // At least two: 3 and 4 are certain, and 5 may also have happened by the time the subscription
  // is made. Sending none twice and leaving none out is checked by the sequence numbers below.
  EXPECT_GE(replayed, 2u);
  std::string kinds;
  // The loop crosses from replayed to live events without a visible seam: starting from last = 2
  // it must see 3, 4, 5 and 6. An event both replayed and sent live, or one lost between the two,
  // breaks the check of last + 1.
  while (last < 6) {
    auto e = c.next();
    ASSERT_TRUE(e) << "after seq " << last;
    EXPECT_EQ((*e)["seq"], last + 1) << e->dump();
    last = (*e)["seq"];
    kinds += (*e)["event"].get<std::string>() + " ";
  }
  EXPECT_EQ(kinds, "arrived left arrived left ");
  EXPECT_FALSE(c.next(300ms)) << "no duplicate or extra event";
  EXPECT_EQ(s.wait(), 0);
  // The service's own event lines are the same six.
  EXPECT_EQ(s.process().lines().size(), 6u);
}

TEST(Subscribe, HistoryTooShortReportsTheGap) {
  Service s({A, "A enters at 200 ms", "A leaves at 600 ms", "A enters at 1000 ms", "A leaves at 1400 ms"}, 20000,
            "history = 1\n");
  ASSERT_TRUE(s.up()) << s.process().err();
  Conn probe(s.socket());
  for (int i = 0; i < 300 && probe.call("readers")["result"]["readers"][0]["last_seq"].get<int>() < 4; ++i)
    std::this_thread::sleep_for(20ms);
  Conn c(s.socket());
  json a = c.call("subscribe", {{"since", {{"desk", 0}}}});
  // Since 0 asks for events 1 to 4, but a history of one holds only number 4. The gap counts those
  // that can no longer be sent, 1, 2 and 3, so it is 3 with 1 replayed.
  EXPECT_EQ(a["result"]["gap"]["desk"], 3) << a.dump();
  EXPECT_EQ(a["result"]["replayed"], 1);
  auto e = c.next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["seq"], 4);
  // A position past the last event: the count began again (a restart), all that is held is sent.
  Conn d(s.socket());
  json b = d.call("subscribe", {{"since", {{"desk", 41}}}});
  EXPECT_EQ(b["result"]["replayed"], 1) << b.dump();
}

// ---- Clients do not change the readers' schedule ----
//
// While the service waits on its sockets, rc522-sim's clock follows the real
// one (docs/emulator.md, "When the clock follows the real one"), so a run is
// not the same to the microsecond twice: the test compares the polls'
// cadence, taken from the trace (the chip's time at the first timer event
// after each WUPA), with a run without clients.

struct Load {
  const char *name;
  int slow_clients;  // subscribe and send requests, never read
  int subscribers;   // read every event
};

class Stall : public testing::TestWithParam<Load> {};

struct Cadence {
  std::vector<double> polls_us;  // the chip's time of each poll
  std::string err;
  std::uint64_t dropped = 0;
  // The longest time between two neighbouring polls, converted from microseconds. With fewer than
  // two polls it is 0, so the result means something only together with a check of how many polls
  // there were.
  double max_gap_ms() const {
    double g = 0;
    for (std::size_t i = 1; i < polls_us.size(); ++i) g = std::max(g, (polls_us[i] - polls_us[i - 1]) / 1000);
    return g;
  }
};

// Runs one service under the given load and takes the poll times from the emulator's trace.
// Problems are collected in err, because a function that returns a value cannot use ASSERT; the
// caller has to look at it.
Cadence traced(const Load &load) {
  Cadence out;
  // Lies outside the service's folder, because that folder is removed at the end of the inner
  // block and the trace is read only after it. The name is the same for every run in this process,
  // so runs must follow one another; each removes the file when done.
  std::string trace = (fs::temp_directory_path() / ("rc522d-api-trace-" + std::to_string(getpid()))).string();
  std::vector<std::string> statements = {A, "A enters at 700 ms", "A leaves at 1500 ms", "A enters at 2300 ms"};
  {
    Service s(statements, 3500, "client_buffer = 4096\nmax_clients = 200\n", "", trace);
    if (!s.up()) {
      out.err = s.process().err();
      return out;
    }
    std::vector<std::unique_ptr<Conn>> slow, subs;
    // One subscribe and 400 readers requests, about 11 KB, are sent and no answer is ever read.
    // The answers pile up until they exceed client_buffer, 4096 bytes here, and the service drops
    // the client. If that happens during the sending, send() simply stops.
    for (int i = 0; i < load.slow_clients; ++i) {
      slow.push_back(std::make_unique<Conn>(s.socket()));
      std::string flood = R"({"id":0,"method":"subscribe"})"
                          "\n";
      for (int k = 0; k < 400; ++k)
        flood += R"({"id":1,"method":"readers"})"
                 "\n";
      slow.back()->send(flood);
    }
    for (int i = 0; i < load.subscribers; ++i) {
      subs.push_back(std::make_unique<Conn>(s.socket()));
      subs.back()->send(R"({"id":1,"method":"subscribe"})"
                        "\n");
    }
    // Reading starts only when all subscribers are connected, so they are served at the same time.
    // Each gets its answer first and then the event. They have to be subscribed before 700 ms, or
    // the arrival would already be past.
    for (auto &c : subs) {
      auto a = c->next();
      auto e = c->next();  // the arrival at 700 ms
      if (!a || !e || (*e)["event"] != "arrived") out.err += "a subscriber missed the arrival; ";
    }
    if (load.slow_clients) {
      Conn probe(s.socket());
      // Has to be asked while the service still runs, that is before its 3500 ms are over.
      out.dropped = probe.call("status")["result"]["api"]["dropped"];
    }
    // Waits inside the block, so the clients stay connected until the run has ended and their load
    // covers all of it.
    if (s.wait() != 0) out.err += s.process().err();
    if (load.slow_clients && s.process().err().find("dropped: it does not read") == std::string::npos)
      out.err += "no drop logged: " + s.process().err();
  }
  std::stringstream in(read_file(trace));
  fs::remove(trace);
  // Set by a WUPA line and cleared by the first matching CHIP line, so each poll yields one time
  // however many timer events follow. For a line ending in " at 100250 us" the text from four
  // characters past the match is "100250 us", from which stod takes 100250.
  bool after_wupa = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PCD -> WUPA", 0) == 0) after_wupa = true;
    auto at = line.find(" at ");
    if (after_wupa && line.rfind("CHIP ", 0) == 0 && at != std::string::npos && line.ends_with(" us")) {
      out.polls_us.push_back(std::stod(line.substr(at + 4)));
      after_wupa = false;
    }
  }
  return out;
}

TEST_P(Stall, ReaderCadenceUnchanged) {
#ifdef RC522D_TEST_CROSS
  GTEST_SKIP() << "under qemu-user the emulated CPU's speed, not the clients, sets the polls' cadence";
#endif
  // Static, so the run without clients is made once and serves all the parameters tested in this
  // process.
  static Cadence baseline = traced({"none", 0, 0});
  ASSERT_GE(baseline.polls_us.size(), 30u) << baseline.err;  // 3.5 s at a poll every 100 ms
  Cadence got = traced(GetParam());
  EXPECT_TRUE(got.err.empty()) << got.err;
  // Each slow client must be dropped, and exactly once. With none the field keeps its 0, which
  // also matches.
  EXPECT_EQ(got.dropped, static_cast<std::uint64_t>(GetParam().slow_clients));
  // A loop held up by a client would lose polls (the reader keeps its rhythm
  // and skips what it missed) and leave a gap of a poll interval or more.
  EXPECT_GE(got.polls_us.size() + 1, baseline.polls_us.size());
  // At a poll every 100 ms, one lost poll makes a gap of about 200 ms and fails, while ordinary
  // jitter stays below. The baseline has the same limit, so a machine too slow for the measurement
  // shows up there as well.
  EXPECT_LT(got.max_gap_ms(), 200.0) << "the polls stalled";
  EXPECT_LT(baseline.max_gap_ms(), 200.0);
}

INSTANTIATE_TEST_SUITE_P(Clients, Stall,
                         testing::Values(Load{"SlowClientDropped", 1, 0}, Load{"HundredSubscribers", 0, 100},
                                         Load{"HundredSubscribersAndTwoSlow", 2, 100}),
                         ReadableName());

TEST(Clients, OverMaxClientsAreRefusedWithAnAnswer) {
  Service s({A}, 30000, "max_clients = 100\n");
  ASSERT_TRUE(s.up()) << s.process().err();
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_unique<Conn>(s.socket()));
    // The answer proves that this connection has taken its place before the next one is made.
    // Without it, the extra connection below might be handled while fewer than 100 are counted.
    ASSERT_EQ(conns.back()->call("hello")["result"]["protocol"], 1) << i;
  }
  Conn extra(s.socket());
  // Nothing is sent first: the refusal comes on its own as soon as the connection is made,
  // followed by the close.
  auto a = extra.next();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["error"]["code"], "too-many-clients");
  EXPECT_TRUE(extra.at_end());
  conns.pop_back();
  // The service notices the closed connection only some time later, so the count is polled until
  // it falls to 99. An existing connection asks, because a new one would itself need the free
  // place.
  for (int i = 0; i < 100 && conns[0]->call("status")["result"]["api"]["clients"] != 99; ++i)
    std::this_thread::sleep_for(20ms);
  Conn again(s.socket());  // the freed place
  EXPECT_EQ(again.call("hello")["result"]["protocol"], 1);
  json api = again.call("status")["result"]["api"];
  EXPECT_EQ(api["refused"], 1) << api.dump();
  EXPECT_EQ(api["clients"], 100) << api.dump();
  // The 100 first connections, the refused one and the one that took the freed place: refused
  // connections count here, though not among the clients.
  EXPECT_EQ(api["connections"], 102) << api.dump();
}

// ---- Metrics ----

TEST(Metrics, TextfileIsPrometheusExposition) {
  // With a write every 1000 ms and an end at 2600 ms, the state at 2000 ms is in the file whether
  // or not a later write follows. @DIR@ becomes the service's folder, which is known only inside
  // the constructor.
  Service s({A, "A enters at 300 ms"}, 2600, "", "[metrics]\ntextfile = \"@DIR@/rc522d.prom\"\ninterval_ms = 1000\n");
  ASSERT_TRUE(s.up()) << s.process().err();
  ASSERT_EQ(s.wait(), 0) << s.process().err();
  std::string text = read_file((s.dir() / "rc522d.prom").string());
  ASSERT_FALSE(text.empty()) << s.process().err();
  EXPECT_EQ(text.back(), '\n');
  EXPECT_FALSE(fs::exists(s.dir() / "rc522d.prom.tmp"));
  // The text exposition format: HELP and TYPE once per family before its
  // samples, then `name{label="value",...} number`.
  auto is_name = [](const std::string &n, bool metric) {
    // A name is not empty, does not begin with a digit and holds letters, digits and underscores.
    // The colon is allowed in metric names but not in label names, which is what `metric` selects.
    if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
    for (char ch : n)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && !(metric && ch == ':')) return false;
    return true;
  };
  // name{labels} value → name, or "" when the line is not a sample.
  auto sample_name = [&](const std::string &line, std::string &value) -> std::string {
    // Traced for rc522d_reader_up{reader="desk"} 1: end is 16, the label name runs from 17 to the
    // '=' at 23, the value starts at 25 and its closing quote is at 29. Then i passes the '}' at
    // 30, the space is at 31 and the value is "1".
    std::size_t end = line.find_first_of("{ ");
    if (end == std::string::npos) return "";
    std::string name = line.substr(0, end);
    std::size_t i = end;
    if (line[i] == '{') {
      ++i;
      // From the second label on a comma must come first. A comma directly before the closing
      // brace is rejected, because no valid label name follows it.
      for (bool first = true; i < line.size() && line[i] != '}'; first = false) {
        if (!first) {
          if (line[i] != ',') return "";
          ++i;
        }
        std::size_t eq = line.find('=', i);
        if (eq == std::string::npos || !is_name(line.substr(i, eq - i), false) || eq + 1 >= line.size() ||
            line[eq + 1] != '"')
          return "";
        // Skips the '=' and the opening quote. Within the value a backslash takes the next
        // character with it, so an escaped quote does not end the value; this can step past the
        // end of the line, which the check after the loop catches.
        i = eq + 2;
        while (i < line.size() && line[i] != '"') i += (line[i] == '\\') ? 2 : 1;
        if (i >= line.size()) return "";
        ++i;
      }
      if (i >= line.size()) return "";
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return "";
    value = line.substr(i + 1);
    char *endp = nullptr;
    std::strtod(value.c_str(), &endp);
    // strtod must use up the rest of the line, so anything after the number, a timestamp included,
    // makes the line no sample.
    if (value.empty() || *endp != '\0') return "";
    return is_name(name, true) ? name : "";
  };
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  std::map<std::string, double> values;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string value;
    if (line.rfind("# HELP ", 0) == 0) {
      std::string rest = line.substr(7), name = rest.substr(0, rest.find(' '));
      EXPECT_TRUE(is_name(name, true) && rest.size() > name.size() + 1) << line;
      EXPECT_TRUE(helped.insert(name).second) << "second HELP: " << line;
    } else if (line.rfind("# TYPE ", 0) == 0) {
      std::string rest = line.substr(7), name = rest.substr(0, rest.find(' '));
      std::string type = rest.size() > name.size() ? rest.substr(name.size() + 1) : "";
      EXPECT_TRUE(type == "counter" || type == "gauge") << line;
      EXPECT_TRUE(helped.count(name)) << "TYPE before HELP: " << line;
      EXPECT_TRUE(types.emplace(name, type).second) << "second TYPE: " << line;
      if (type == "counter") {
        EXPECT_TRUE(name.ends_with("_total")) << line;
      }
    } else if (std::string name = sample_name(line, value); !name.empty()) {
      EXPECT_TRUE(types.count(name)) << "sample without TYPE: " << line;
      // The key is the name with its labels, so samples of one family that differ in a label are
      // kept apart. The last space is the one to cut at, since a label value may contain spaces.
      std::string key = line.substr(0, line.rfind(' '));
      EXPECT_TRUE(values.emplace(key, std::stod(value)).second) << "second sample: " << line;
    } else {
      ADD_FAILURE() << "not exposition format: " << line;
    }
  }
  EXPECT_EQ(values["rc522d_reader_up{reader=\"desk\"}"], 1);
  EXPECT_EQ(values["rc522d_events_total{reader=\"desk\",kind=\"arrived\"}"], 1);
  EXPECT_EQ(values["rc522d_events_total{reader=\"desk\",kind=\"left\"}"], 0);
  EXPECT_EQ(values["rc522d_cards_present{reader=\"desk\"}"], 1);
  EXPECT_GE(values["rc522d_polls_total{reader=\"desk\"}"], 15);  // written at 2000 ms, a poll every 100 ms
  EXPECT_GT(values["rc522d_bus_accesses_total"], values["rc522d_polls_total{reader=\"desk\"}"]);
  // count instead of [], because [] on a map adds a missing key with the value 0 and could not
  // show whether the sample was in the file.
  EXPECT_EQ(values.count("rc522d_api_clients"), 1u);
  EXPECT_EQ(values.count("rc522d_hook_runs_total{reader=\"desk\"}"), 1u);
  EXPECT_EQ(values.count("rc522d_mqtt_connected"), 0u) << "no [mqtt]: no MQTT metrics";
}

// ---- Card operations (the card library's, run by the service) ----
#ifdef RC522D_CARD_OPS

std::string card_tool;  // --card-tool=PATH: rc522-card, for the same-output check

// Base of the card operation tests. A skip in SetUp keeps the test body from running, so the
// condition stands here once and not in each test.
class CardOps : public testing::Test {
 protected:
  void SetUp() override {
#ifdef RC522D_TEST_CROSS
    GTEST_SKIP() << "card operations run on a thread, and a guest thread hangs under qemu-user 7.2";
#endif
  }
};

TEST_F(CardOps, ServedAndListedInHello) {
  Service s({A}, 20000, "");
  ASSERT_TRUE(s.up()) << s.process().err();
  Conn c(s.socket());
  json methods = c.call("hello")["result"]["methods"];
  for (const char *m :
       {"card.info", "card.read", "card.write", "card.dump", "value.get", "value.inc", "ndef.read", "ndef.write"})
    EXPECT_NE(std::find(methods.begin(), methods.end(), m), methods.end()) << m;
}

const char *T = "card T ntag213:uid=04A1B2C3D4E5F6";  // new: an empty NDEF message

struct WriteCase {
  const char *name;
  bool allow;
  const char *card;
  const char *method;
  json params;
  const char *error;  // nullptr: done
  const char *check;  // a read afterwards: card.read of block 4, or ndef.read
  // The text is searched for in the whole result of the check read. The append case writes the
  // address as plain text so that it can be found in the same way.
  const char *mark;   // in the read's answer exactly when the write was done
};

TEST_F(CardOps, WritesAreRefusedUnlessAllowed) {
  const std::string data = "00112233445566778899aabbccddeeff";
  const WriteCase cases[] = {
      {"write refused by default",
       false,
       A,
       "card.write",
       {{"address", 4}, {"data", data}},
       "write-refused",
       "card.read",
       "00112233445566778899aabbccddeeff"},
      {"value refused by default",
       false,
       A,
       "value.set",
       {{"block", 5}, {"n", 7}},
       "write-refused",
       "card.read",
       "00112233445566778899aabbccddeeff"},
      {"read allowed by default",
       false,
       A,
       "card.read",
       {{"address", 4}},
       nullptr,
       "card.read",
       "00112233445566778899aabbccddeeff"},
      {"write allowed by the setting",
       true,
       A,
       "card.write",
       {{"address", 4}, {"data", data}},
       nullptr,
       "card.read",
       "00112233445566778899aabbccddeeff"},
      {"ndef write refused by default",
       false,
       T,
       "ndef.write",
       {{"uri", "https://example.org/a"}},
       "write-refused",
       "ndef.read",
       "https://example.org/a"},
      {"ndef write allowed by the setting",
       true,
       T,
       "ndef.write",
       {{"uri", "https://example.org/a"}},
       nullptr,
       "ndef.read",
       "https://example.org/a"},
      {"ndef write of two records kinds at once",
       true,
       T,
       "ndef.write",
       {{"uri", "https://example.org/a"}, {"text", "x"}},
       "invalid-params",
       "ndef.read",
       "https://example.org/a"},
      {"ndef write appends with add",
       true,
       T,
       "ndef.write",
       {{"text", "https://example.org/a"}, {"add", true}},
       nullptr,
       "ndef.read",
       "https://example.org/a"},
  };
  for (const auto &w : cases) {
    // A new service and a new card for every row, so that nothing written by one row can be found
    // by the next.
    Service s({w.card}, 30000, w.allow ? "allow_write = true\n" : "");
    ASSERT_TRUE(s.up()) << s.process().err();
    Conn c(s.socket());
    json params = w.params;
    params["reader"] = "desk";
    json a = c.call(w.method, params);
    if (w.error) {
      EXPECT_EQ(a["error"]["code"], w.error) << w.name << ": " << a.dump();
      // A refusal has to tell the user which setting would allow the write, so the message is
      // checked and not only the code.
      if (std::string(w.error) == "write-refused") {
        EXPECT_NE(a["error"]["message"].get<std::string>().find("allow_write = true"), std::string::npos) << w.name;
      }
    } else {
      EXPECT_TRUE(a.contains("result")) << w.name << ": " << a.dump();
    }
    // What the card holds afterwards: written only where the write was done.
    json check_params = {{"reader", "desk"}};
    if (std::string(w.check) == "card.read") check_params["address"] = 4;
    json r = c.call(w.check, check_params);
    ASSERT_TRUE(r.contains("result")) << w.name << ": " << r.dump();
    const bool written = r["result"].dump().find(w.mark) != std::string::npos;
    // Both conditions are needed. The plain read has no error but writes nothing, and its allow is
    // false; the row with two kinds of record is allowed to write but fails on its parameters. In
    // both the mark must be absent.
    EXPECT_EQ(written, w.allow && !w.error) << w.name << ": " << r.dump();
  }
}

// ndef.read's answer on a tag written through the API: the records as
// rc522-card ndef read --json prints them, its text, and the message's bytes.
TEST_F(CardOps, NdefWriteThenRead) {
  Service s({T}, 30000, "allow_write = true\n");
  ASSERT_TRUE(s.up()) << s.process().err();
  Conn c(s.socket());
  json empty = c.call("ndef.read", {{"reader", "desk"}});
  ASSERT_TRUE(empty.contains("result")) << empty.dump();
  EXPECT_EQ(empty["result"], json({{"records", json::array()}})) << empty.dump();
  json w = c.call("ndef.write", {{"reader", "desk"}, {"text", "hello"}, {"lang", "de"}});
  ASSERT_TRUE(w.contains("result")) << w.dump();
  EXPECT_EQ(w["result"]["done"], "write");
  EXPECT_EQ(w["result"]["verified"], true);
  json r = c.call("ndef.read", {{"reader", "desk"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["records"], json::array({{{"tnf", 1}, {"type", "T"}, {"lang", "de"}, {"text", "hello"}}}));
  // Text record: header D1, type length 1, payload length 8, "T", status 02 (2 bytes of language), "de", "hello".
  EXPECT_EQ(r["raw"], "d101085402646568656c6c6f");
  EXPECT_NE(r["text"].get<std::string>().find("hello"), std::string::npos) << r.dump();
  // A raw message in hexadecimal (rc522-card's --file F.ndef), then one given as ndef.read's records.
  ASSERT_TRUE(c.call("ndef.write", {{"reader", "desk"}, {"message", r["raw"]}}).contains("result"));
  // What ndef.read gives as records has to be accepted unchanged by ndef.write and lead to the
  // same bytes, so a client can read, edit and write back.
  json again = c.call("ndef.write", {{"reader", "desk"}, {"records", r["result"]["records"]}});
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_EQ(c.call("ndef.read", {{"reader", "desk"}})["raw"], "d101085402646568656c6c6f");
  // A single header byte, without the lengths that must follow it, is valid hexadecimal but not a
  // complete message; it is refused as a parameter.
  EXPECT_EQ(c.call("ndef.write", {{"reader", "desk"}, {"message", "d1"}})["error"]["code"], "invalid-params");
}

// The key parameters of a card operation: one of key_a, key_b and keys; a
// null one counts as not given, as every other null parameter does.
TEST_F(CardOps, KeyParameters) {
  Service s({A}, 30000, "");
  ASSERT_TRUE(s.up()) << s.process().err();
  Conn c(s.socket());
  for (int i = 0; i < 200 && c.call("readers")["result"]["readers"][0]["present"].empty(); ++i)
    std::this_thread::sleep_for(20ms);
  const std::string k = "FFFFFFFFFFFF";
  struct KeyCase {
    const char *name;
    json params;
    const char *error;  // nullptr: the read is done
  };
  // The list puts a key that does not open the block before one that does, so the read succeeds
  // only if the service goes on to the second. An empty list is an error and is not taken as a
  // request for the default keys.
  const KeyCase cases[] = {
      {"key_a", {{"key_a", k}}, nullptr},
      {"key_a beside a null keys", {{"key_a", k}, {"keys", nullptr}}, nullptr},
      {"a list of keys", {{"keys", json::array({"A0A1A2A3A4A5", k})}}, nullptr},
      {"key_a and key_b", {{"key_a", k}, {"key_b", k}}, "invalid-params"},
      {"an empty list", {{"keys", json::array()}}, "invalid-params"},
      {"keys not a list", {{"keys", k}}, "invalid-params"},
  };
  for (const KeyCase &kc : cases) {
    json params = kc.params;
    params["reader"] = "desk";
    params["address"] = 4;
    json a = c.call("card.read", params);
    if (kc.error) EXPECT_EQ(a["error"]["code"], kc.error) << kc.name << ": " << a.dump();
    else EXPECT_TRUE(a.contains("result")) << kc.name << ": " << a.dump();
  }
}

TEST_F(CardOps, NoCardAndOtherCard) {
  Service s({A, "A enters at 1500 ms"}, 30000, "");
  ASSERT_TRUE(s.up()) << s.process().err();
  Conn c(s.socket());
  // Has to be asked before the card enters at 1500 ms. The unknown reader on the next line gives a
  // different code, so a client can tell a wrong name from an empty field.
  EXPECT_EQ(c.call("card.info", {{"reader", "desk"}})["error"]["code"], "no-card");
  EXPECT_EQ(c.call("card.info", {{"reader", "gate"}})["error"]["code"], "unknown-reader");
  for (int i = 0; i < 200 && c.call("readers")["result"]["readers"][0]["present"].empty(); ++i)
    std::this_thread::sleep_for(20ms);
  // The third byte is 0f where the card has 00, so the UID has the right form but belongs to
  // another card.
  json other = c.call("card.info", {{"reader", "desk"}, {"uid", "0a1b0fff"}});
  EXPECT_EQ(other["error"]["code"], "other-card") << other.dump();
  json same = c.call("card.info", {{"uid", "0A:1B:00:FF"}});  // the only reader, the UID in another spelling
  EXPECT_TRUE(same.contains("result")) << same.dump();
  // The card stays present for the service after the operations (they halt it; the next poll wakes it).
  std::this_thread::sleep_for(400ms);
  json r = c.call("readers")["result"]["readers"][0];
  EXPECT_EQ(r["counters"]["events"]["left"], 0) << r.dump();
}

TEST_F(CardOps, SameResultAsRc522Card) {
  if (card_tool.empty()) GTEST_SKIP() << "--card-tool=PATH names rc522-card";
  std::string text, json_text;
  {
    Service s({A}, 30000, "");
    ASSERT_TRUE(s.up()) << s.process().err();
    Conn c(s.socket());
    json a = c.call("card.read", {{"reader", "desk"}, {"address", 4}, {"count", 3}});
    ASSERT_TRUE(a.contains("result")) << a.dump();
    text = a["text"];
    json_text = a["result"].dump();
  }
  // Runs the tool itself inside the emulator with the same card, without a service. The block
  // above has ended by then, so the service's run is over.
  auto direct = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = split(sim_command, '|');
    argv.insert(argv.end(), {"--line", A, "--", card_tool});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to_end(argv, 60s);
  };
  Finished plain = direct({"read", "4", "3"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::string out;
  for (const auto &l : plain.lines) out += l + "\n";
  EXPECT_EQ(text, out);
  Finished js = direct({"--json", "read", "4", "3"});
  ASSERT_EQ(js.status, 0) << js.err;
  std::string all;
  for (const auto &l : js.lines) all += l + "\n";
  // Parsing and dumping brings the tool's output into the same layout as json_text, so only the
  // content is compared and not line breaks or indentation. The plain text above is compared
  // exactly.
  EXPECT_EQ(json_text, json::parse(all).dump());
}

// rc522-card while the service owns the reader: the command goes through the
// socket (rc522-card runs outside the emulator, so it could not reach the
// chip itself) and prints what it prints on the bus with no service running:
// the same standard output, standard error and exit status.
struct ThroughSocket {
  const char *name;
  std::vector<std::string> args;
  bool card;  // the card is in the field (else it comes only after the run)
};

TEST_F(CardOps, Rc522CardThroughTheSocketAsDirect) {
  if (card_tool.empty()) GTEST_SKIP() << "--card-tool=PATH names rc522-card";
  const ThroughSocket cases[] = {
      {"info", {"info"}, true},
      {"info json", {"--json", "info"}, true},
      {"read", {"read", "4", "3"}, true},
      {"read json", {"read", "4", "3", "--json"}, true},
      {"read of a trailer with key A given", {"--key-a", "FFFFFFFFFFFF", "read", "7"}, true},
      {"read beyond the card", {"read", "64"}, true},
      {"dump to standard output", {"dump"}, true},
      {"dump json", {"dump", "--json", "--format", "raw"}, true},
      {"value get of a block that holds no value", {"value", "get", "4"}, true},
      {"ndef read of a card in transport state", {"ndef", "read", "--json"}, true},
      {"no card", {"info"}, false},
      {"no card json", {"--json", "read", "4"}, false},
  };
  for (const auto &x : cases) {
    Finished via{}, direct{};
    {
      // 60000 ms lies beyond the 30000 ms the service runs, so the card never enters while the
      // tool asks.
      Service s({A, x.card ? "A enters at 0 ms" : "A enters at 60000 ms"}, 30000, "");
      ASSERT_TRUE(s.up()) << s.process().err();
      std::vector<std::string> argv = {card_tool, "--socket", s.socket()};
      argv.insert(argv.end(), x.args.begin(), x.args.end());
      via = run_to_end(argv, 30s);
    }
    std::vector<std::string> argv = split(sim_command, '|');
    argv.insert(argv.end(), {"--line", A, "--line", x.card ? "A enters at 0 ms" : "A enters at 60000 ms"});
    // A path nobody listens on, given so that the tool finds no service and uses the emulated bus
    // directly.
    const std::string none =
        (fs::temp_directory_path() / ("rc522d-api-none-" + std::to_string(getpid()) + ".sock")).string();
    argv.insert(argv.end(), {"--", card_tool, "--socket", none});
    argv.insert(argv.end(), x.args.begin(), x.args.end());
    direct = run_to_end(argv, 60s);
    EXPECT_EQ(via.status, direct.status) << x.name << ": " << via.err;
    EXPECT_EQ(via.lines, direct.lines) << x.name;
    EXPECT_EQ(via.err, direct.err) << x.name;
    // Two runs that both print nothing would pass the comparisons above, so at least one stream
    // must hold some text.
    EXPECT_FALSE(via.lines.empty() && via.err.empty()) << x.name;
  }
}

// --direct, or a command the service does not serve: the bus (here none:
// rc522-card runs outside the emulator), and a note that the service holds it.
TEST_F(CardOps, Rc522CardDirectSaysTheServiceHoldsTheReader) {
  if (card_tool.empty()) GTEST_SKIP() << "--card-tool=PATH names rc522-card";
  Service s({A}, 30000, "");
  ASSERT_TRUE(s.up()) << s.process().err();
  const std::pair<std::vector<std::string>, const char *> cases[] = {
      {{"--direct", "info"}, "--direct uses the bus anyway"},
      {{"access", "1"}, "the service does not serve this command"},
  };
  for (const auto &[args, why] : cases) {
    std::vector<std::string> argv = {card_tool, "--socket", s.socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    Finished f = run_to_end(argv, 30s);
    // Only the note is checked. The exit status is not, because outside the emulator there is no
    // chip for the tool to reach.
    EXPECT_NE(f.err.find("note: rc522d holds "), std::string::npos) << f.err;
    EXPECT_NE(f.err.find(std::string("(reader \"desk\", ") + s.socket() + ")"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find(why), std::string::npos) << f.err;
  }
  // Without a service on the socket: no note.
  Finished alone = run_to_end({card_tool, "--socket", (s.dir() / "none.sock").string(), "info"}, 30s);
  EXPECT_EQ(alone.err.find("rc522d holds"), std::string::npos) << alone.err;
}

TEST_F(CardOps, CardLeavingDuringAnOperationIsNoCard) {
  Service s({A, "A leaves at 2000 ms"}, 30000, "");
  ASSERT_TRUE(s.up()) << s.process().err();
  Conn c(s.socket());
  // Dumps one after the other until the card is gone: each is either whole or no-card.
  std::set<std::string> outcomes;
  // Other error codes do not end the loop, they are only recorded; it stops at the first no-card.
  // The check after it compares the size of the set with the two permitted outcomes, so a third
  // one, say timeout, makes 3 against 2 and fails.
  for (int i = 0; i < 200; ++i) {
    json a = c.call("card.dump", {{"reader", "desk"}});
    if (a.contains("result")) {
      EXPECT_FALSE(a["image"].get<std::string>().empty());
      outcomes.insert("whole");
      continue;
    }
    outcomes.insert(a["error"]["code"].get<std::string>());
    if (a["error"]["code"] == "no-card") break;
  }
  EXPECT_TRUE(outcomes.count("no-card")) << "outcomes seen: " << json(outcomes).dump();
  EXPECT_EQ(outcomes.size(), outcomes.count("whole") + outcomes.count("no-card")) << json(outcomes).dump();
  json r = c.call("readers")["result"]["readers"][0];
  // A card taken away in the middle of a dump must not be mistaken for a failed reader.
  EXPECT_EQ(r["state"], "up");
}

TEST_F(CardOps, TimeoutEndsTheOperationAndTheReaderPollsAgain) {
  // A card whose keys are none of the defaults: a dump tries them all on every sector.
  Service s({"card K mifare-classic-4k:uid=0A1B2C3D,key-a=123456789ABC,key-b=CBA987654321"}, 30000,
            "timeout_ms = 100\n");
  ASSERT_TRUE(s.up()) << s.process().err();
  Conn c(s.socket());
  json a = c.call("card.dump", {{"reader", "desk"}});
  EXPECT_EQ(a["error"]["code"], "timeout") << a.dump();
  // Stopped at its next register access: the reader is polled again, and takes the next operation.
  json info;
  // The answer timeout can come before the reader is free again, so busy is retried for about 2 s;
  // any other answer ends the loop and is judged below.
  for (int i = 0; i < 100; ++i) {
    info = c.call("card.info", {{"reader", "desk"}});
    if (info.contains("result") || info["error"]["code"] != "busy") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(info.contains("result")) << info.dump();
  // Two readings of the same counter 300 ms apart, about three poll intervals, show that polling
  // itself has resumed and not only the serving of operations.
  int polls = c.call("readers")["result"]["readers"][0]["counters"]["polls"];
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(c.call("readers")["result"]["readers"][0]["counters"]["polls"].get<int>(), polls);
}

#endif  // RC522D_CARD_OPS

}  // namespace

// InitGoogleTest runs first and removes the options it knows from argv, so the loop sees the rest.
// Each substr skips the length of its prefix: 6 for --sim=, 9 for --daemon= and 12 for
// --card-tool=. Unknown arguments are ignored, and without --card-tool the tests that compare with
// the tool are skipped.
int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--sim=", 0) == 0) sim_command = a.substr(6);
    if (a.rfind("--daemon=", 0) == 0) daemon_program = a.substr(9);
#ifdef RC522D_CARD_OPS
    if (a.rfind("--card-tool=", 0) == 0) card_tool = a.substr(12);
#endif
  }
  return RUN_ALL_TESTS();
}
