// MQTT against a real mosquitto on a loopback port: events and retained
// state arrive, a broker restart loses nothing within the queue's bound and
// keeps the order, the bound drops the oldest and says so, the spool
// survives a restart of the service, a wrong password is reported, Home
// Assistant discovery is sent and sent again when Home Assistant comes online.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "broker.h"
#include "mqtt.h"

using namespace rc522d;
using testbroker::Broker;
using testbroker::Message;
using testbroker::Subscriber;

namespace {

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
  static bool connected(MqttClient &c) {
    for (int i = 0; i < 1500 && !c.stats().connected; ++i) std::this_thread::sleep_for(Millis(10));
    return c.stats().connected;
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
  ASSERT_TRUE(sub->wait_for([](const auto &m) { return dedup(seqs(m, "rc522d/door/event")).size() == 30; }))
      << log();
  auto all = sub->messages();
  EXPECT_EQ(dedup(seqs(all, "rc522d/door/event")), range(1, 30));
  for (const auto &m : all) {
    auto j = nlohmann::json::parse(m.payload);
    EXPECT_EQ(j.value("delayed", false), j["seq"].get<int>() > 5) << m.payload;
  }
  EXPECT_EQ(c->stats().dropped, 0u);
}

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
  EXPECT_NE(log().find("MQTT 127.0.0.1:" + std::to_string(broker.port()) + ": connection refused: Connection Refused: not authorised."),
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
          EXPECT_STREQ(e.what(), "/nonexistent/rc522d-password: cannot read the MQTT password: No such file or directory");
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
  EXPECT_EQ(j["value_template"], "{{ value_json.uid_text }}");
  EXPECT_EQ(j["device"]["identifiers"][0], "rc522d-test_door");
  c->publish_event(arrival(1));
  ASSERT_TRUE(tags.wait_for([](const auto &m) { return m.size() == 1; }));
  EXPECT_EQ(nlohmann::json::parse(tags.messages()[0].payload)["uid_text"], "0A:1B:00:01");
  // Home Assistant restarts and announces itself: the scanners are announced again.
  ASSERT_EQ(std::system(("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                         " -t homeassistant/status -m online").c_str()),
            0);
  ASSERT_TRUE(sub.wait_for([](const auto &m) { return m.size() >= 2; })) << log();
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
  std::ofstream(cfg) << "[[reader]]\nname = \"gone\"\ndevice = \"/nonexistent/spidev9.9\"\n[mqtt]\nhost = \"127.0.0.1\"\nport = "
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
    return std::any_of(m.begin(), m.end(), [](const Message &x) { return x.topic == "rc522d/status" && x.payload == "offline"; });
  }));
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
