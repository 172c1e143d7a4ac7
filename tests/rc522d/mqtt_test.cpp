// MQTT against a real mosquitto on a loopback port: events and retained
// state arrive, a broker restart loses nothing within the queue's bound and
// keeps the order, the bound drops the oldest and says so, the spool
// survives a restart of the service, a wrong password is reported, Home
// Assistant discovery is sent and sent again when Home Assistant comes online;
// QoS 0 does not deadlock, a broker that never answers does not hold up stop,
// an event that cannot be published is set aside, damaged spools are read with
// what they say logged, and a spool that cannot grow never lets a sequence
// number be issued twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "broker.h"
#include "mqtt.h"
#include "scratch_dir.h"

using namespace rc522d;
using testbroker::Broker;
using testbroker::Message;
using testbroker::Subscriber;

namespace {

// Runs f on a thread of its own and waits up to `limit`; false when it has
// not returned (a deadlock): the caller then leaks what the thread holds,
// so that the test fails instead of hanging the suite.
bool bounded(std::chrono::milliseconds limit, std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return fut.wait_for(limit) == std::future_status::ready;
}

// A loopback listener whose accept queue is full: a connection to it gets no
// answer at all (its SYN is dropped), as with a firewalled broker.
class Blackhole {
 public:
  Blackhole() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd_, 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {  // fill the queue
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(Millis(100));
  }
  ~Blackhole() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::vector<int> fillers_;
};

class Mqtt : public testing::Test {
 protected:
  void SetUp() override {
    if (!Broker::available()) GTEST_SKIP() << "mosquitto is not installed (Debian package mosquitto)";
  }
  MqttConfig config(int port) const {
    MqttConfig c;
    c.host = "127.0.0.1";
    c.port = static_cast<std::uint16_t>(port);
    c.client_id = "rc522d-test";
    c.reconnect_min = Millis(100);
    c.reconnect_max = Millis(1000);
    return c;
  }
  std::unique_ptr<MqttClient> client(const MqttConfig &c) {
    return std::make_unique<MqttClient>(c, std::vector<std::string>{"door"}, [this](const std::string &l) {
      std::lock_guard lock(log_mutex_);
      log_ += l + "\n";
    });
  }
  std::string log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  static Event arrival(std::uint64_t seq) {
    Event e;
    e.kind = EventKind::arrived;
    e.reader = "door";
    e.seq = seq;
    e.time = Clock::now();
    e.card = Card{{0x0A, 0x1B, 0x00, static_cast<std::uint8_t>(seq)}, 0x0004, 0x08, "MIFARE Classic 1K"};
    return e;
  }
  static std::vector<std::uint64_t> seqs(const std::vector<Message> &msgs, const std::string &topic) {
    std::vector<std::uint64_t> out;
    for (const auto &m : msgs)
      if (m.topic == topic) out.push_back(nlohmann::json::parse(m.payload)["seq"].get<std::uint64_t>());
    return out;
  }
  // Drops repeats (QoS 1 is at least once), keeping the first arrival of each.
  static std::vector<std::uint64_t> dedup(const std::vector<std::uint64_t> &in) {
    std::vector<std::uint64_t> out;
    for (auto s : in)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    return out;
  }
  static std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (auto s = from; s <= to; ++s) out.push_back(s);
    return out;
  }
  std::unique_ptr<MqttClient> client(const MqttConfig &c, std::vector<std::string> readers) {
    return std::make_unique<MqttClient>(c, std::move(readers), [this](const std::string &l) {
      std::lock_guard lock(log_mutex_);
      log_ += l + "\n";
    });
  }
  // Whether the client's statistics meet `wanted` within `limit`.
  static bool stats_become(MqttClient &c, Millis limit, const std::function<bool(const MqttStats &)> &wanted) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         !wanted(c.stats()) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(Millis(10));
    return wanted(c.stats());
  }
  static bool connected(MqttClient &c) {
    return stats_become(c, Millis(15000), [](const MqttStats &s) { return s.connected; });
  }
  // The client counts a batch's results after its messages are on the wire,
  // so a subscriber can see them before the counts change.
  static bool set_aside(MqttClient &c, std::uint64_t n) {
    return stats_become(c, Millis(5000), [n](const MqttStats &s) { return s.set_aside == n; });
  }
  std::mutex log_mutex_;
  std::string log_;
};

TEST_F(Mqtt, EventsAndRetainedStateArrive) {
  Broker broker;
  Subscriber sub(broker.port(), "rc522d/#");
  auto c = client(config(broker.port()));
  c->start();
  ASSERT_TRUE(connected(*c)) << log();
  Event e = arrival(1);
  c->publish_event(e);
  c->publish_present("door", {*e.card});
  ASSERT_TRUE(sub.wait_for([](const auto &m) { return seqs(m, "rc522d/door/event").size() == 1; })) << log();
  auto ev = nlohmann::json::parse(sub.on("rc522d/door/event")[0].payload);
  EXPECT_EQ(ev["uid"], "0a1b0001");
  EXPECT_EQ(ev["event"], "arrived");
  EXPECT_FALSE(ev.contains("delayed"));
  // A subscriber that comes later gets the retained state.
  Subscriber late(broker.port(), "rc522d/#");
  ASSERT_TRUE(late.wait_for([](const auto &m) {
    return std::any_of(m.begin(), m.end(), [](const Message &x) { return x.topic == "rc522d/door/present"; }) &&
           std::any_of(m.begin(), m.end(), [](const Message &x) { return x.topic == "rc522d/status"; });
  }));
  auto present = late.on("rc522d/door/present").back();
  EXPECT_TRUE(present.retained);
  EXPECT_EQ(nlohmann::json::parse(present.payload)["uids"], nlohmann::json::array({"0a1b0001"}));
  EXPECT_EQ(late.on("rc522d/status").back().payload, "online");
  EXPECT_TRUE(late.on("rc522d/door/event").empty()) << "events are not retained";
  c->stop(Millis(2000));
  ASSERT_TRUE(sub.wait_for([](const auto &m) {
    return !m.empty() && std::any_of(m.begin(), m.end(), [](const Message &x) {
      return x.topic == "rc522d/status" && x.payload == "offline";
    });
  }));
}

TEST_F(Mqtt, BrokerRestartLosesNothingAndKeepsOrder) {
  Broker broker(true);
  auto sub = std::make_unique<Subscriber>(broker.port(), "rc522d/+/event", "test-sub", false);
  auto c = client(config(broker.port()));
  c->start();
  ASSERT_TRUE(connected(*c)) << log();
  for (std::uint64_t s = 1; s <= 5; ++s) c->publish_event(arrival(s));
  ASSERT_TRUE(sub->wait_for([](const auto &m) { return dedup(seqs(m, "rc522d/door/event")).size() == 5; }));
  broker.stop();
  for (int i = 0; i < 500 && c->stats().connected; ++i) std::this_thread::sleep_for(Millis(10));
  ASSERT_FALSE(c->stats().connected);
  for (std::uint64_t s = 6; s <= 30; ++s) c->publish_event(arrival(s));
  EXPECT_EQ(c->stats().queued, 25u);
  broker.start();
  ASSERT_TRUE(sub->wait_for([](const auto &m) { return dedup(seqs(m, "rc522d/door/event")).size() == 30; })) << log();
  auto all = sub->messages();
  EXPECT_EQ(dedup(seqs(all, "rc522d/door/event")), range(1, 30));
  for (const auto &m : all) {
    auto j = nlohmann::json::parse(m.payload);
    EXPECT_EQ(j.value("delayed", false), j["seq"].get<int>() > 5) << m.payload;
  }
  EXPECT_EQ(c->stats().dropped, 0u);
}

// Events that wait for a broker back from an outage while the backoff still
// holds the client away: the service's last stop connects at once and
// delivers them within its flush; a stop that hands them over (a reload)
// ends at once and keeps them.
struct StopCase {
  const char *name;
  bool reach_broker;
  std::size_t delivered, kept;
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }
class MqttStop : public Mqtt, public testing::WithParamInterface<StopCase> {};

TEST_P(MqttStop, EventsWaitingForABrokerThatIsBack) {
  const StopCase &p = GetParam();
  Broker broker(true);
  auto sub = std::make_unique<Subscriber>(broker.port(), "rc522d/+/event", "test-sub", false);
  MqttConfig cfg = config(broker.port());
  cfg.reconnect_min = Millis(5000);  // after the first failed attempt, the next is 5 s away
  cfg.reconnect_max = Millis(5000);
  auto c = client(cfg);
  c->start();
  ASSERT_TRUE(connected(*c)) << log();
  broker.stop();
  for (int i = 0; i < 500 && c->stats().connected; ++i) std::this_thread::sleep_for(Millis(10));
  ASSERT_FALSE(c->stats().connected);
  for (std::uint64_t s = 1; s <= 5; ++s) c->publish_event(arrival(s));
  std::this_thread::sleep_for(Millis(300));  // the reconnection is refused: the backoff begins
  broker.start();
  const auto t0 = Steady::now();
  c->stop(Millis(3000), p.reach_broker);
  const auto took = Steady::now() - t0;
  EXPECT_LT(took, Millis(3000 + 1500));
  if (!p.reach_broker) {
    EXPECT_LT(took, Millis(1000)) << "a handing-over stop does not wait for the broker";
  }
  if (p.delivered > 0) {
    EXPECT_TRUE(sub->wait_for([&](const auto &m) { return dedup(seqs(m, "rc522d/door/event")).size() == p.delivered; }))
        << log();
  }
  EXPECT_EQ(dedup(seqs(sub->messages(), "rc522d/door/event")).size(), p.delivered) << log();
  EXPECT_EQ(c->take_waiting().size(), p.kept);
}

INSTANTIATE_TEST_SUITE_P(Table, MqttStop,
                         testing::Values(StopCase{"LastStopDeliversThem", true, 5, 0},
                                         StopCase{"HandingOverStopKeepsThem", false, 0, 5}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Mqtt, FullQueueDropsTheOldestAndCountsThem) {
  Broker broker;
  int port = broker.port();
  broker.stop();
  MqttConfig cfg = config(port);
  cfg.queue = 5;
  auto c = client(cfg);
  c->start();
  for (std::uint64_t s = 1; s <= 8; ++s) c->publish_event(arrival(s));
  EXPECT_EQ(c->stats().dropped, 3u);
  EXPECT_EQ(c->stats().queued, 5u);
  broker.start();
  Subscriber sub(port, "rc522d/#");
  ASSERT_TRUE(connected(*c)) << log();
  // The subscriber came after the client: what it gets are the retained topics
  // and then the waiting events as they are sent; wait for the stats figure.
  Subscriber late(port, "rc522d/door/stats");
  ASSERT_TRUE(late.wait_for([](const auto &m) { return !m.empty(); }));
  EXPECT_EQ(nlohmann::json::parse(late.messages().back().payload)["dropped"], 3);
}

TEST_F(Mqtt, SpoolSurvivesARestart) {
  Broker broker;
  int port = broker.port();
  broker.stop();
  MqttConfig cfg = config(port);
  cfg.spool_file = broker.dir() + "/spool.jsonl";
  {
    auto first = client(cfg);
    first->start();
    for (std::uint64_t s = 1; s <= 3; ++s) first->publish_event(arrival(s));
  }  // the service ends while the broker is away
  broker.start();
  Subscriber sub(port, "rc522d/+/event", "spool-sub", true);
  auto second = client(cfg);
  EXPECT_EQ(second->spooled_seq("door"), 3u) << "the sequence goes on after a restart";
  second->start();
  ASSERT_TRUE(sub.wait_for([](const auto &m) { return dedup(seqs(m, "rc522d/door/event")).size() == 3; })) << log();
  EXPECT_EQ(dedup(seqs(sub.messages(), "rc522d/door/event")), range(1, 3));
  for (const auto &m : sub.messages()) EXPECT_EQ(nlohmann::json::parse(m.payload)["delayed"], true);
  EXPECT_NE(log().find("3 event(s) from before the restart"), std::string::npos) << log();
}

TEST_F(Mqtt, WrongPasswordIsReported) {
  Broker broker(false, {"rc522d:right"});
  std::string pw = broker.dir() + "/client-password";
  { std::ofstream(pw) << "wrong\n"; }
  MqttConfig cfg = config(broker.port());
  cfg.username = "rc522d";
  cfg.password_file = pw;
  auto c = client(cfg);
  c->start();
  for (int i = 0; i < 500 && log().find("refused") == std::string::npos; ++i) std::this_thread::sleep_for(Millis(10));
  EXPECT_NE(log().find("MQTT 127.0.0.1:" + std::to_string(broker.port()) +
                       ": connection refused: Connection Refused: not authorised."),
            std::string::npos)
      << log();
  EXPECT_FALSE(c->stats().connected);
}

TEST_F(Mqtt, MissingPasswordFileNamesIt) {
  MqttConfig cfg = config(1);
  cfg.username = "rc522d";
  cfg.password_file = "/nonexistent/rc522d-password";
  EXPECT_THROW(
      {
        try {
          client(cfg);
        } catch (const std::runtime_error &e) {
          EXPECT_STREQ(e.what(),
                       "/nonexistent/rc522d-password: cannot read the MQTT password: No such file or directory");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(Mqtt, HomeAssistantDiscoveryAndRediscovery) {
  Broker broker;
  MqttConfig cfg = config(broker.port());
  cfg.homeassistant.enabled = true;
  cfg.uid_format = UidFormat::upper_colon;
  Subscriber sub(broker.port(), "homeassistant/tag/#");
  Subscriber tags(broker.port(), "rc522d/door/tag");
  auto c = client(cfg);
  c->start();
  ASSERT_TRUE(sub.wait_for([](const auto &m) { return m.size() == 1; })) << log();
  auto cfg_msg = sub.messages()[0];
  EXPECT_EQ(cfg_msg.topic, "homeassistant/tag/rc522d-test/door/config");
  auto j = nlohmann::json::parse(cfg_msg.payload);
  EXPECT_EQ(j["topic"], "rc522d/door/tag");
  EXPECT_EQ(j["value_template"], "{{ value_json.tag_id }}");
  EXPECT_EQ(j["device"]["identifiers"][0], "rc522d-test_door");
  c->publish_event(arrival(1));
  ASSERT_TRUE(tags.wait_for([](const auto &m) { return m.size() == 1; }));
  auto tag = nlohmann::json::parse(tags.messages()[0].payload);
  EXPECT_EQ(tag["uid_text"], "0A:1B:00:01");
  EXPECT_EQ(tag["tag_id"], "0A:1B:00:01");  // no Home Assistant tag: the UID in uid_format
  // Home Assistant restarts and announces itself: the scanners are announced again.
  ASSERT_EQ(std::system(("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                         " -t homeassistant/status -m online")
                            .c_str()),
            0);
  ASSERT_TRUE(sub.wait_for([](const auto &m) { return m.size() >= 2; })) << log();
}

TEST_F(Mqtt, QosZeroPublishesWithoutDeadlock) {
  Broker broker;
  Subscriber sub(broker.port(), "rc522d/door/event");
  MqttConfig cfg = config(broker.port());
  cfg.qos = 0;
  auto c = client(cfg);
  c->start();
  ASSERT_TRUE(connected(*c)) << log();
  MqttClient *raw = c.get();
  if (!bounded(std::chrono::seconds(10), [raw] {
        for (std::uint64_t s = 1; s <= 5; ++s) raw->publish_event(arrival(s));
      })) {
    c.release();  // deadlocked: never destroyed
    FAIL() << "publish_event with qos = 0 did not return within 10 s\n" << log();
  }
  ASSERT_TRUE(sub.wait_for([](const auto &m) { return seqs(m, "rc522d/door/event").size() == 5; })) << log();
  EXPECT_EQ(seqs(sub.messages(), "rc522d/door/event"), range(1, 5));
  if (!bounded(std::chrono::seconds(10), [raw] { raw->stop(Millis(2000)); })) {
    c.release();
    FAIL() << "stop with qos = 0 did not return within 10 s\n" << log();
  }
  EXPECT_EQ(c->stats().published, 5u);
}

TEST_F(Mqtt, CleanStopLeavesEmptyPresentLists) {
  Broker broker;
  auto c = client(config(broker.port()), {"door", "gate"});
  c->start();
  ASSERT_TRUE(connected(*c)) << log();
  c->publish_present("door", {*arrival(1).card});
  {
    Subscriber seen(broker.port(), "rc522d/door/present");
    ASSERT_TRUE(seen.wait_for([](const auto &m) { return !m.empty(); }));
  }
  c->stop(Millis(2000));
  Subscriber late(broker.port(), "rc522d/+/present");
  ASSERT_TRUE(late.wait_for([](const auto &m) { return m.size() == 2; })) << log();
  for (const char *reader : {"door", "gate"}) {
    auto msgs = late.on(std::string("rc522d/") + reader + "/present");
    ASSERT_EQ(msgs.size(), 1u) << reader;
    EXPECT_TRUE(msgs[0].retained);
    EXPECT_EQ(nlohmann::json::parse(msgs[0].payload)["uids"], nlohmann::json::array())
        << reader << ": " << msgs[0].payload;
  }
}

TEST_F(Mqtt, StopIsBoundedWhenTheBrokerNeverAnswers) {
  Blackhole hole;
  auto c = client(config(hole.port()));
  c->start();
  c->publish_event(arrival(1));
  std::this_thread::sleep_for(Millis(300));  // inside the connection attempt
  EXPECT_FALSE(c->stats().connected);
  MqttClient *raw = c.get();
  if (!bounded(std::chrono::seconds(5), [raw] { raw->stop(Millis(500)); })) {
    c.release();  // its stop never returns: never destroyed
    FAIL() << "stop while connecting to a broker that never answers did not return within 5 s\n" << log();
  }
  EXPECT_EQ(c->take_waiting().size(), 1u) << "the event stays for whoever takes over";
}

TEST_F(Mqtt, AnEventThatCannotBePublishedIsSetAsideAndTheRestFlow) {
  Broker broker;
  Subscriber sub(broker.port(), "rc522d/+/event");
  auto c = client(config(broker.port()));
  c->start();
  ASSERT_TRUE(connected(*c)) << log();
  Event bad = arrival(1);
  bad.reader = "do#r";  // not a topic level
  c->publish_event(bad);
  for (std::uint64_t s = 2; s <= 4; ++s) c->publish_event(arrival(s));
  ASSERT_TRUE(sub.wait_for([](const auto &m) { return seqs(m, "rc522d/door/event").size() == 3; })) << log();
  EXPECT_EQ(seqs(sub.messages(), "rc522d/door/event"), range(2, 4));
  EXPECT_TRUE(set_aside(*c, 1)) << "set aside: " << c->stats().set_aside;
  EXPECT_NE(log().find("MQTT: event do#r seq 1 set aside: the broker connection refuses it"), std::string::npos)
      << log();
}

// What a spool from before a restart holds, and what the client makes of it.
struct SpoolCase {
  const char *name;
  const char *text;        // the spool file
  std::size_t queue;       // the queue bound
  const char *error;       // the constructor throws this (with FILE for the spool), or ""
  std::size_t waiting;     // events taken from it
  std::uint64_t door_seq;  // spooled_seq("door"); 0: at least the time in ms
  const char *log;         // a line that must be logged (FILE for the spool)
  const char *rejected;    // a text the .rejected file must hold, or ""
};
void PrintTo(const SpoolCase &c, std::ostream *os) { *os << c.name; }

#define EV(seq, reader)                                                            \
  "{\"time\":\"2026-12-22T08:01:02.345Z\",\"reader\":\"" reader "\",\"seq\":" #seq \
  ",\"event\":\"reader-lost\",\"detail\":\"x\",\"losses\":1}\n"

class SpoolLoad : public Mqtt, public testing::WithParamInterface<SpoolCase> {};

TEST_P(SpoolLoad, ReadsWhatItCanAndSaysWhatItCannot) {
  const SpoolCase &k = GetParam();
  const ScratchDir scratch("rc522d-spool");
  const std::string file = scratch.file("spool.jsonl");
  auto fill = [&](std::string s) {
    for (auto at = s.find("FILE"); at != std::string::npos; at = s.find("FILE")) s.replace(at, 4, file);
    return s;
  };
  { std::ofstream(file) << k.text; }
  MqttConfig cfg = config(1);
  cfg.spool_file = file;
  cfg.queue = k.queue;
  auto before_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(Clock::now().time_since_epoch()).count());
  if (*k.error) {
    try {
      client(cfg);
      ADD_FAILURE() << "accepted";
    } catch (const MqttSetupError &e) {
      EXPECT_EQ(std::string(e.what()), fill(k.error));
    }
  } else {
    auto c = client(cfg);
    if (k.door_seq) EXPECT_EQ(c->spooled_seq("door"), k.door_seq);
    else EXPECT_GE(c->spooled_seq("door"), before_ms) << "a sequence that starts again at 1 would repeat numbers";
    c->start();  // writes the spool and the set-aside lines
    c->stop(Millis(0));
    EXPECT_EQ(c->take_waiting().size(), k.waiting);
    EXPECT_NE(log().find(fill(k.log)), std::string::npos) << log();
    std::ifstream rej(file + ".rejected");
    std::string kept((std::istreambuf_iterator<char>(rej)), std::istreambuf_iterator<char>());
    if (*k.rejected) EXPECT_NE(kept.find(k.rejected), std::string::npos) << kept;
    else EXPECT_EQ(kept, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpoolLoad,
    testing::Values(
        SpoolCase{"DamagedLineIsLoggedAndSetAside",
                  "{\"last_seq\":{\"door\":7}}\n" EV(6, "door") "{\"time\":\"2026-12\n" EV(7, "door"), 1000, "", 2, 7,
                  "MQTT spool FILE: line 3: not an event (cut short or damaged): set aside",
                  "{\\\"time\\\":\\\"2026-12"},
        SpoolCase{"ReaderThatIsNoTopicLevel", "{\"last_seq\":{\"door\":3}}\n" EV(2, "do#r") EV(3, "door"), 1000, "", 1,
                  3, "MQTT spool FILE: line 2: reader name \"do#r\" cannot be part of a topic: set aside", "do#r"},
        SpoolCase{"GarbageDoesNotRestartTheSequence", "\x01\x02garbage\n{{{\n", 1000, "", 0, 0,
                  "no readable record of sequence numbers; every reader goes on from", "garbage"},
        SpoolCase{"LargestSequenceNumberIsRefused", "{\"last_seq\":{\"door\":18446744073709551615}}\n", 1000,
                  "FILE:1: last sequence number of door is 18446744073709551615, the largest there is: no number is "
                  "left to go on with (move the spool away to start again from 1)",
                  0, 0, "", ""},
        SpoolCase{"MoreThanTheQueueHoldsIsCountedAndLogged",
                  "{\"last_seq\":{\"door\":4}}\n" EV(1, "door") EV(2, "door") EV(3, "door") EV(4, "door"), 2, "", 2, 4,
                  "MQTT spool FILE: 2 older event(s) dropped (queue = 2)", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A file size limit stands in for a full filesystem: the spool cannot grow,
// but what it holds can be rewritten in place.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // a write past it fails with EFBIG instead
    rlimit l = old_;
    l.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

TEST_F(Mqtt, SpoolThatCannotGrowNeverLetsASequenceNumberRepeat) {
  Broker broker;
  int port = broker.port();
  broker.stop();
  MqttConfig cfg = config(port);
  cfg.spool_file = broker.dir() + "/spool.jsonl";
  {
    FileSizeLimit full(4096);
    auto first = client(cfg);
    first->start();
    for (std::uint64_t s = 1; s <= 40; ++s) first->publish_event(arrival(s));  // about 200 bytes each
    first->stop(Millis(0));
  }
  EXPECT_NE(log().find(cfg.spool_file + ": cannot add to the spool: File too large"), std::string::npos) << log();
  EXPECT_EQ(log().find("Success"), std::string::npos) << "a stale errno\n" << log();
  EXPECT_FALSE(std::filesystem::exists(cfg.spool_file + ".tmp")) << "a .tmp left behind";
  auto second = client(cfg);
  EXPECT_EQ(second->spooled_seq("door"), 40u) << "numbers up to 40 were issued\n" << log();
}

TEST_F(Mqtt, SpoolIsCompactedInPlaceWhenNoNewFileCanBeMade) {
  Broker broker;
  int port = broker.port();
  broker.stop();
  MqttConfig cfg = config(port);
  cfg.spool_file = broker.dir() + "/spool.jsonl";
  client(cfg)->start();  // the spool exists, holding no event
  // No file can be made beside it (on a full filesystem none could).
  std::filesystem::create_directory(cfg.spool_file + ".tmp");
  {
    auto c = client(cfg);
    c->start();
    for (std::uint64_t s = 1; s <= 10; ++s) c->publish_event(arrival(s));
    broker.start();
    ASSERT_TRUE(connected(*c)) << log();
    for (int i = 0; i < 1500 && c->stats().queued > 0; ++i) std::this_thread::sleep_for(Millis(10));
    EXPECT_EQ(c->stats().queued, 0u) << log();
    c->stop(Millis(2000));
  }
  std::filesystem::remove(cfg.spool_file + ".tmp");
  log_.clear();
  auto after = client(cfg);
  EXPECT_EQ(after->spooled_seq("door"), 10u);
  EXPECT_EQ(log().find("from before the restart"), std::string::npos) << "delivered events would be sent again\n"
                                                                      << log();
}

}  // namespace

// The program with MQTT: its reader-lost event and "online" reach the broker,
// SIGTERM publishes "offline" and ends it with status 0.
#include <signal.h>

#include "process.h"

namespace {
std::vector<std::string> daemon_cmd;

TEST_F(Mqtt, ServicePublishesAndSaysOfflineOnSigterm) {
  if (daemon_cmd.empty()) GTEST_SKIP() << "--daemon=COMMAND not given";
  Broker broker;
  Subscriber sub(broker.port(), "rc522d/#");
  std::string cfg = broker.dir() + "/rc522d.toml";
  std::ofstream(cfg)
      << "[[reader]]\nname = \"gone\"\ndevice = \"/nonexistent/spidev9.9\"\n[mqtt]\nhost = \"127.0.0.1\"\nport = "
      << broker.port() << "\nclient_id = \"rc522d-sigterm\"\n";
  std::vector<std::string> argv = daemon_cmd;
  argv.insert(argv.end(), {"--config", cfg});
  Process p(argv);
  ASSERT_TRUE(sub.wait_for([](const auto &m) {
    return std::any_of(m.begin(), m.end(), [](const Message &x) { return x.topic == "rc522d/gone/event"; });
  })) << p.err();
  auto ev = nlohmann::json::parse(sub.on("rc522d/gone/event")[0].payload);
  EXPECT_EQ(ev["event"], "reader-lost");
  EXPECT_EQ(sub.on("rc522d/status").back().payload, "online");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(15)), 0) << p.err();
  ASSERT_TRUE(sub.wait_for([](const auto &m) {
    return std::any_of(m.begin(), m.end(),
                       [](const Message &x) { return x.topic == "rc522d/status" && x.payload == "offline"; });
  }));
}
std::string service_toml(int port, const std::string &extra = "") {
  return "[[reader]]\nname = \"gone\"\ndevice = \"/nonexistent/spidev9.9\"\n[mqtt]\nhost = \"127.0.0.1\"\nport = " +
         std::to_string(port) + "\nreconnect_min_ms = 100\nreconnect_max_ms = 500\n" + extra;
}

TEST_F(Mqtt, ServiceKeepsRunningWhenAReloadCannotSetUpMqtt) {
  if (daemon_cmd.empty()) GTEST_SKIP() << "--daemon=COMMAND not given";
  Broker broker;
  Subscriber sub(broker.port(), "rc522d/#");
  std::string cfg = broker.dir() + "/rc522d.toml", missing = broker.dir() + "/no-such-password";
  std::ofstream(cfg) << service_toml(broker.port(), "client_id = \"rc522d-reload\"\n");
  std::vector<std::string> argv = daemon_cmd;
  argv.insert(argv.end(), {"--config", cfg});
  Process p(argv);
  ASSERT_TRUE(sub.wait_for([](const auto &m) {
    return std::any_of(m.begin(), m.end(), [](const Message &x) { return x.topic == "rc522d/gone/event"; });
  })) << p.err();
  // Passes the configuration check, but its password file is not there.
  std::ofstream(cfg) << service_toml(
      broker.port(), "client_id = \"rc522d-reload\"\nusername = \"u\"\npassword_file = \"" + missing + "\"\n");
  p.signal(SIGHUP);
  ASSERT_TRUE(p.wait_err("keeping the configuration in use", std::chrono::seconds(10))) << p.err();
  EXPECT_NE(p.err().find("reload: " + missing + ": cannot read the MQTT password: No such file or directory"),
            std::string::npos)
      << p.err();
  EXPECT_EQ(p.err().find("reloaded"), std::string::npos) << p.err();
  std::this_thread::sleep_for(Millis(300));  // an "offline" of a client ended by the reload would be here by now
  for (const auto &m : sub.on("rc522d/status")) EXPECT_EQ(m.payload, "online") << "the running client was ended";
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(15)), 0) << p.err();
  ASSERT_TRUE(sub.wait_for([](const auto &m) {
    return std::any_of(m.begin(), m.end(),
                       [](const Message &x) { return x.topic == "rc522d/status" && x.payload == "offline"; });
  })) << "the old client still ran and said goodbye\n"
      << p.err();
}

TEST_F(Mqtt, ReloadKeepsTheEventsWaitingForTheBroker) {
  if (daemon_cmd.empty()) GTEST_SKIP() << "--daemon=COMMAND not given";
  Broker broker(true);
  auto sub = std::make_unique<Subscriber>(broker.port(), "rc522d/+/event", "reload-sub", false);
  broker.stop();
  std::string cfg = broker.dir() + "/rc522d.toml";
  std::ofstream(cfg) << service_toml(broker.port(), "client_id = \"rc522d-one\"\n");
  std::vector<std::string> argv = daemon_cmd;
  argv.insert(argv.end(), {"--config", cfg});
  Process p(argv);
  ASSERT_EQ(p.wait_lines(1, std::chrono::seconds(10)).size(), 1u) << p.err();
  // A new client (another identity): the old one hands its queue over.
  std::ofstream(cfg) << service_toml(broker.port(), "client_id = \"rc522d-two\"\n");
  p.signal(SIGHUP);
  ASSERT_TRUE(p.wait_err("reloaded " + cfg + ": 1 reader(s)", std::chrono::seconds(10))) << p.err();
  broker.start();
  ASSERT_TRUE(sub->wait_for([](const auto &m) { return !seqs(m, "rc522d/gone/event").empty(); })) << p.err();
  auto ev = nlohmann::json::parse(sub->on("rc522d/gone/event")[0].payload);
  EXPECT_EQ(ev["seq"], 1);
  EXPECT_EQ(ev["event"], "reader-lost");
  EXPECT_EQ(ev["delayed"], true);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(15)), 0) << p.err();
}

TEST_F(Mqtt, SignalsActWhileTheBrokerNeverAnswers) {
  if (daemon_cmd.empty()) GTEST_SKIP() << "--daemon=COMMAND not given";
  Blackhole hole;
  const ScratchDir scratch("rc522d-hole");
  const std::string cfg = scratch.file("rc522d.toml");
  std::ofstream(cfg) << service_toml(hole.port(), "client_id = \"rc522d-one\"\n");
  std::vector<std::string> argv = daemon_cmd;
  argv.insert(argv.end(), {"--config", cfg});
  {
    Process p(argv);
    ASSERT_EQ(p.wait_lines(1, std::chrono::seconds(10)).size(), 1u) << p.err();
    std::ofstream(cfg) << service_toml(hole.port(), "client_id = \"rc522d-two\"\n");
    p.signal(SIGHUP);
    EXPECT_TRUE(p.wait_err("reloaded " + cfg + ": 1 reader(s)", std::chrono::seconds(10))) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0) << p.err();
  }
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--daemon=", 0) == 0) daemon_cmd.push_back(a.substr(9));
  }
  return RUN_ALL_TESTS();
}
