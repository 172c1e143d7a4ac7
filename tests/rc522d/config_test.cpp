// Configuration: what a valid file gives, and one table of bad files with
// the exact message each must produce (file, line, key, what was expected).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "config.h"
#include "rfid_config.h"
#include "scratch_dir.h"

using namespace rc522d;

// Only the name is given, so each value checked here is a default. Changing a default in the
// parser means changing it here too.
TEST(Config, MinimalReaderGetsTheDocumentedDefaults) {
  Config c = parse_config("[[reader]]\nname = \"door\"\n", "t.toml");
  ASSERT_EQ(c.readers.size(), 1u);
  const ReaderConfig &r = c.readers[0];
  EXPECT_EQ(r.name, "door");
  EXPECT_EQ(r.bus, BusKind::spi);
  // The default device goes with the bus: spi gets RFID_SPI_DEVICE here, while the chardev reader
  // in FullFileIsRead gets RFID_CHARDEV.
  EXPECT_EQ(r.device, RFID_SPI_DEVICE);
  EXPECT_EQ(r.poll_interval, Millis(100));
  EXPECT_EQ(r.misses, 2u);
  EXPECT_EQ(r.rearm, Millis(0));
  EXPECT_EQ(r.rx_gain_db, 33u);
  // Optional settings are empty when their key or table is absent, which is different from being
  // present with default values.
  EXPECT_FALSE(r.reset_pin);
  EXPECT_FALSE(r.ndef);  // it costs reads on every arrival
  EXPECT_FALSE(c.mqtt);
  EXPECT_EQ(c.service.health_interval, Millis(5000));
}

// Reader "a" sets nearly everything and "b" only its name and bus. One file thus shows both that
// values are read and that the settings of one reader do not leak into the next.
TEST(Config, FullFileIsRead) {
  Config c = parse_config(R"(
[service]
health_interval_ms = 2000
hook_queue = 3
[hooks.arrived]
exec = ["/bin/echo", "{uid_colon}", "{{literal}}"]
[[reader]]
name = "a"
bus = "i2c"
device = "/dev/i2c-1"
i2c_address = 0x29
misses = 3
rearm_ms = 1500
rx_gain_db = 48
ndef = true
reset_pin = { chip = "gpiochip0", line = 25 }
[reader.hooks.left]
exec = ["/bin/true"]
timeout_ms = 500
[[reader]]
name = "b"
bus = "chardev"
[mqtt]
host = "127.0.0.1"
port = 1884
uid_format = "upper-dash"
[mqtt.homeassistant]
)",
                          "t.toml");
  ASSERT_EQ(c.readers.size(), 2u);
  const ReaderConfig &a = c.readers[0];
  EXPECT_EQ(a.bus, BusKind::i2c);
  EXPECT_EQ(a.i2c_address, 0x29);
  EXPECT_EQ(a.misses, 3u);
  EXPECT_EQ(a.rearm, Millis(1500));
  EXPECT_EQ(a.rx_gain_db, 48u);
  EXPECT_TRUE(a.ndef);
  // Reader "b" comes after one with ndef = true and must still have the default.
  EXPECT_FALSE(c.readers[1].ndef);
  ASSERT_TRUE(a.reset_pin);
  EXPECT_EQ(a.reset_pin->line, 25u);
  EXPECT_EQ(c.readers[1].device, RFID_CHARDEV);
  // The reader's own left hook; the arrived hook comes from [hooks].
  ASSERT_NE(c.hook_for(a, EventKind::left), nullptr);
  // The 500 ms come from [reader.hooks.left], a sub-table that TOML attaches to the latest
  // [[reader]], here "a". It must therefore stay above the second [[reader]] in the text.
  EXPECT_EQ(c.hook_for(a, EventKind::left)->timeout, Millis(500));
  ASSERT_NE(c.hook_for(c.readers[1], EventKind::arrived), nullptr);
  // Reader "b" has no hooks of its own, so hook_for falls back to the common [hooks]. The
  // placeholder is kept as written, because its value differs from event to event.
  EXPECT_EQ(c.hook_for(c.readers[1], EventKind::arrived)->exec[1], "{uid_colon}");
  // Neither "b" nor [hooks] defines a left hook, so the answer is a null pointer; the hook of "a"
  // must not be found for another reader.
  EXPECT_EQ(c.hook_for(c.readers[1], EventKind::left), nullptr);
  ASSERT_TRUE(c.mqtt);
  EXPECT_EQ(c.mqtt->port, 1884);
  EXPECT_EQ(c.mqtt->uid_format, UidFormat::upper_dash);
  // The [mqtt.homeassistant] table is empty in the text: its presence alone turns the feature on.
  EXPECT_TRUE(c.mqtt->homeassistant.enabled);
  EXPECT_EQ(c.service.hook_queue, 3u);
}

// Ties the example to the parser: a key renamed in only one of them makes this parse throw and the
// test fail.
TEST(Config, ExampleIsAccepted) {
  Config c = parse_config(example_config(), "example.toml");
  ASSERT_EQ(c.readers.size(), 1u);
  EXPECT_EQ(c.readers[0].bus, BusKind::spi);
  EXPECT_EQ(c.readers[0].device, RFID_SPI_DEVICE);
  // Hooks and MQTT are shown but commented out.
  EXPECT_FALSE(c.mqtt);
  EXPECT_TRUE(c.hooks.on.empty());
  // The API is on at the unit's RuntimeDirectory, refusing writes; metrics are shown commented out.
  ASSERT_TRUE(c.api);
  EXPECT_TRUE(c.api->enabled);
  EXPECT_EQ(c.api->socket, "/run/rc522d/rc522d.sock");
  EXPECT_FALSE(c.api->allow_write);
  EXPECT_FALSE(c.metrics);
  // The checks above would also pass if the optional blocks were deleted from the example, so
  // their commented headers are looked for in the text itself.
  EXPECT_NE(example_config().find("# [mqtt]"), std::string::npos);
  EXPECT_NE(example_config().find("# [hooks.arrived]"), std::string::npos);
}

TEST(Config, ExampleWithEverythingUncommentedIsAccepted) {
  // Uncommenting the optional blocks must give a valid file too.
  std::string text = example_config(), out;
  // Takes the text line by line. On a last line without a line break, find gives npos, substr
  // stops at the end of the text by itself, and pos is set to the size so that the loop ends.
  for (std::size_t pos = 0; pos < text.size();) {
    auto end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    // Only lines that start with one of these prefixes lose their "# "; prose comments stay
    // comments, as they would not parse as TOML. A new optional key in the example needs its
    // prefix here, or it stays commented out and untested. Once uncommented, a line no longer
    // starts with "#", so no later prefix can match it and cut it again.
    for (const char *prefix : {"# [hooks", "# exec", "# timeout_ms", "# [mqtt", "# host", "# port", "# prefix", "# qos",
                               "# username", "# password_file", "# tls_", "# keepalive", "# queue", "# spool",
                               "# uid_format", "# reconnect", "# enabled", "# discovery", "# reset_pin"})
      if (line.rfind(prefix, 0) == 0) line = line.substr(2);
    out += line + "\n";
  }
  Config c = parse_config(out, "example.toml");
  ASSERT_TRUE(c.mqtt);
  EXPECT_TRUE(c.mqtt->homeassistant.enabled);
  // The count is of events with a hook, so it changes when a hook block is added to the example or
  // is no longer matched by the prefixes above.
  EXPECT_EQ(c.hooks.on.size(), 2u);
  EXPECT_TRUE(c.readers[0].reset_pin);
}

struct BadFile {
  // Becomes part of the gtest test name, so it must be unique in the table and made of letters,
  // digits and underscores only.
  const char *name;
  const char *text;
  // The complete text of the exception, not a part of it.
  const char *message;
};

// gtest finds this function by argument lookup and shows the row's name in its output instead of a
// dump of the struct's bytes.
void PrintTo(const BadFile &b, std::ostream *os) { *os << b.name; }
class ConfigErrors : public testing::TestWithParam<BadFile> {};

// The text is parsed from memory and "t.toml" is only the label that messages begin with; no such
// file is needed. An exception of another type is not caught here and makes gtest fail the test.
TEST_P(ConfigErrors, NameFileLineKeyAndExpectation) {
  try {
    parse_config(GetParam().text, "t.toml");
    FAIL() << "accepted";
  } catch (const ConfigError &e) {
    // Messages are compared whole, including the lists of known keys. Adding a key to a table of
    // the configuration therefore means updating the "expected one of" rows too.
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// Lines count from 1. A wrong value is reported at its own line, a missing key at the line of its
// table: BadName gives 2, MissingName gives 1. Duplicates are reported at the second reader's
// header and name the first one's line. In DuplicateDevice neither reader sets a device, so both
// get the same default and clash. OneDeviceSpelledTwice shows that paths are compared after
// normalising, "//" being the same as "/". In TomlSyntax the words after the line number are about
// TOML itself, not about a key.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigErrors,
    testing::Values(
        BadFile{"NoReader", "[service]\n", "t.toml:1: reader: missing; expected at least one [[reader]] table"},
        BadFile{"UnknownTopKey", "[[reader]]\nname=\"a\"\n[mqt]\nhost=\"x\"\n",
                "t.toml:3: mqt: unknown key; expected one of: service, hooks, reader, mqtt, api, metrics"},
        BadFile{"ApiSocketRelative", "[[reader]]\nname=\"a\"\n[api]\nsocket = \"rc522d.sock\"\n",
                "t.toml:4: api.socket: expected an absolute path of at most 107 bytes, got \"rc522d.sock\""},
        BadFile{
            "ApiUnknownKey", "[[reader]]\nname=\"a\"\n[api]\nallow_writes = true\n",
            "t.toml:4: api.allow_writes: unknown key; expected one of: enabled, socket, group, allow_write, history, "
            "client_buffer, max_clients, timeout_ms"},
        BadFile{"ApiBufferTooSmall", "[[reader]]\nname=\"a\"\n[api]\nclient_buffer = 100\n",
                "t.toml:4: api.client_buffer: expected an integer from 4096 to 67108864 (bytes), got 100"},
        BadFile{"MetricsWithoutTextfile", "[[reader]]\nname=\"a\"\n[metrics]\ninterval_ms = 2000\n",
                "t.toml:3: metrics.textfile: missing; expected the path node_exporter's textfile collector reads, e.g. "
                "\"/var/lib/prometheus/node-exporter/rc522d.prom\""},
        BadFile{"UnknownReaderKey", "[[reader]]\nname = \"a\"\npoll_intervall_ms = 5\n",
                "t.toml:3: reader[0].poll_intervall_ms: unknown key; expected one of: name, bus, device, spi_speed_hz, "
                "i2c_address, poll_interval_ms, misses, rearm_ms, rx_gain_db, reset_pin, ndef, hooks"},
        BadFile{"MissingName", "[[reader]]\nbus = \"spi\"\n",
                "t.toml:1: reader[0].name: missing; expected a reader name of letters, digits, '_' and '-' (it names "
                "the reader in events and MQTT topics)"},
        BadFile{"BadName", "[[reader]]\nname = \"front door\"\n",
                "t.toml:2: reader[0].name: expected 1 to 64 letters, digits, '_' and '-' (it is part of MQTT topics), "
                "got \"front door\""},
        BadFile{"BadBus", "[[reader]]\nname = \"a\"\nbus = \"usb\"\n",
                "t.toml:3: reader[0].bus: expected \"spi\", \"i2c\" or \"chardev\", got \"usb\""},
        BadFile{"IntervalAsString", "[[reader]]\nname = \"a\"\npoll_interval_ms = \"fast\"\n",
                "t.toml:3: reader[0].poll_interval_ms: expected an integer from 10 to 60000 (milliseconds), got "
                "\"fast\""},
        BadFile{"IntervalTooShort", "[[reader]]\nname = \"a\"\npoll_interval_ms = 5\n",
                "t.toml:3: reader[0].poll_interval_ms: expected an integer from 10 to 60000 (milliseconds), got 5"},
        BadFile{"Gain", "[[reader]]\nname = \"a\"\nrx_gain_db = 40\n",
                "t.toml:3: reader[0].rx_gain_db: expected one of 18, 23, 33, 38, 43, 48 (dB, RFCfgReg RxGain), got 40"},
        BadFile{"I2cAddressOnSpi", "[[reader]]\nname = \"a\"\ni2c_address = 0x28\n",
                "t.toml:3: reader[0].i2c_address: expected only with bus = \"i2c\""},
        BadFile{"RelativeDevice", "[[reader]]\nname = \"a\"\ndevice = \"spidev0.0\"\n",
                "t.toml:3: reader[0].device: expected an absolute device path, got \"spidev0.0\""},
        BadFile{"DuplicateName", "[[reader]]\nname = \"a\"\n[[reader]]\nname = \"a\"\ndevice = \"/dev/spidev0.1\"\n",
                "t.toml:3: reader[1].name: expected a name no other reader has; \"a\" is also reader[0] (line 1)"},
        BadFile{"DuplicateDevice", "[[reader]]\nname = \"a\"\n[[reader]]\nname = \"b\"\n",
                "t.toml:3: reader[1].device: expected a device no other reader uses; \"/dev/spidev1.0\" is also "
                "reader[0]'s (line 1)"},
        BadFile{"HookNotAbsolute", "[hooks.arrived]\nexec = [\"door\", \"{uid}\"]\n[[reader]]\nname = \"a\"\n",
                "t.toml:2: hooks.arrived.exec: expected the program as an absolute path (hooks run without a shell or "
                "PATH search), got \"door\""},
        BadFile{"HookPlaceholder", "[hooks.left]\nexec = [\"/bin/x\", \"{card}\"]\n[[reader]]\nname = \"a\"\n",
                "t.toml:2: hooks.left.exec: unknown placeholder {card} in \"{card}\"; expected one of {uid}, "
                "{uid_upper}, {uid_dash}, {uid_colon}, {uid_dec}, {uid_dec_le}, {uid_size}, {atqa}, {sak}, {type}, "
                "{reader}, {device}, {event}, {seq}, {time}, {present_ms}, {ndef_uri}, {ndef_text}"},
        BadFile{"HookExecString", "[hooks.arrived]\nexec = \"/bin/door {uid}\"\n[[reader]]\nname = \"a\"\n",
                "t.toml:2: hooks.arrived.exec: expected a non-empty array of strings (program and arguments), got "
                "\"/bin/door {uid}\""},
        BadFile{"HookUnknownEvent", "[hooks.arrive]\nexec = [\"/bin/x\"]\n[[reader]]\nname = \"a\"\n",
                "t.toml:1: hooks.arrive: unknown key; expected one of: arrived, left, reader-lost, reader-back"},
        BadFile{"MqttQos", "[[reader]]\nname = \"a\"\n[mqtt]\nqos = 3\n",
                "t.toml:4: mqtt.qos: expected an integer from 0 to 2 (MQTT quality of service), got 3"},
        BadFile{"MqttUidFormat", "[[reader]]\nname = \"a\"\n[mqtt]\nuid_format = \"HEX\"\n",
                "t.toml:4: mqtt.uid_format: expected \"lower\", \"upper\", \"upper-dash\", \"upper-colon\", "
                "\"decimal\" or \"decimal-le\", got \"HEX\""},
        BadFile{"MqttPasswordWithoutUser", "[[reader]]\nname = \"a\"\n[mqtt]\npassword_file = \"/etc/p\"\n",
                "t.toml:4: mqtt.password_file: expected together with username"},
        BadFile{"ResetPinNoLine", "[[reader]]\nname = \"a\"\nreset_pin = { chip = \"gpiochip0\" }\n",
                "t.toml:3: reader[0].reset_pin.line: missing; expected the line offset of the pin wired to RST"},
        BadFile{
            "NulInHost", "[[reader]]\nname = \"a\"\n[mqtt]\nhost = \"bro\\u0000ker\"\n",
            "t.toml:4: mqtt.host: expected a host name or address, got a string with a NUL character (\\u0000) in it"},
        BadFile{"NulInDevice", "[[reader]]\nname = \"a\"\ndevice = \"/dev/spidev0.0\\u0000x\"\n",
                "t.toml:3: reader[0].device: expected an absolute device path, got a string with a NUL character "
                "(\\u0000) in it"},
        BadFile{"WildcardInDiscoveryPrefix",
                "[[reader]]\nname = \"a\"\n[mqtt.homeassistant]\ndiscovery_prefix = \"ha/#\"\n",
                "t.toml:4: mqtt.homeassistant.discovery_prefix: expected a topic prefix without '#', '+' or a trailing "
                "'/', got \"ha/#\""},
        BadFile{"RelativePasswordFile",
                "[[reader]]\nname = \"a\"\n[mqtt]\nusername = \"u\"\npassword_file = \"mqtt-password\"\n",
                "t.toml:5: mqtt.password_file: expected an absolute path, got \"mqtt-password\""},
        BadFile{"RelativeTlsCaFile", "[[reader]]\nname = \"a\"\n[mqtt]\ntls_ca_file = \"ca.pem\"\n",
                "t.toml:4: mqtt.tls_ca_file: expected an absolute path, got \"ca.pem\""},
        BadFile{"OneDeviceSpelledTwice",
                "[[reader]]\nname = \"a\"\ndevice = \"/nonexistent/spidev1.0\"\n[[reader]]\nname = \"b\"\n"
                "device = \"/nonexistent//spidev1.0\"\n",
                "t.toml:4: reader[1].device: expected a device no other reader uses; \"/nonexistent//spidev1.0\" "
                "(/nonexistent/spidev1.0) is also reader[0]'s (line 1)"},
        BadFile{
            "TomlSyntax", "[[reader]]\nname = \"a\n",
            "t.toml:2: Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly "
            "prohibited"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Config, AtMostSixtyFourReaders) {
  std::string text;
  // Makes 65 tables of three lines each. Names and devices all differ, so that no duplicate check
  // can fail before the limit does.
  for (int i = 0; i < 65; ++i)
    text += "[[reader]]\nname = \"r" + std::to_string(i) + "\"\ndevice = \"/nonexistent/spidev" + std::to_string(i) +
            "\"\n";
  // Cutting the text at the last header leaves 64 tables, exactly the limit, which must still be
  // accepted.
  EXPECT_NO_THROW(parse_config(text.substr(0, text.rfind("[[reader]]")), "t.toml"));
  try {
    parse_config(text, "t.toml");
    FAIL() << "65 readers accepted";
  } catch (const ConfigError &e) {
    EXPECT_STREQ(e.what(), "t.toml:193: reader[64]: expected at most 64 [[reader]] tables, got 65");
  }
}

// Files that are not a configuration, or readers whose device is not a device.
struct BadPath {
  const char *name;
  // Makes the thing to load in `dir`; returns its path.
  std::function<std::string(const std::string &dir)> make;
  const char *message;  // with DIR for the folder
};
void PrintTo(const BadPath &b, std::ostream *os) { *os << b.name; }
class ConfigPaths : public testing::TestWithParam<BadPath> {
 protected:
  ScratchDir scratch_{"rc522d-config"};
  // Initialised from scratch_, so it must be declared after it.
  std::string dir_ = scratch_.path();
};

// Goes through load_config, not parse_config, because these cases depend on what the path or the
// device is in the file system.
TEST_P(ConfigPaths, RefusedNamingWhatItIs) {
  std::string path = GetParam().make(dir_);
  std::string message = GetParam().message;
  // Needs a folder path without "DIR" in it, because each search starts again from the front of
  // the message.
  for (auto at = message.find("DIR"); at != std::string::npos; at = message.find("DIR")) message.replace(at, 3, dir_);
#ifdef RC522D_TEST_NO_THREADS
  // No guest threads under this qemu-user: the load runs here (a load that
  // blocked would end in CTest's time-out; the native builds bound it).
  try {
    load_config(path);
    ADD_FAILURE() << path << " accepted";
  } catch (const ConfigError &e) {
    EXPECT_EQ(e.what(), message);
  }
  // Leaves before the threaded variant below, which is still compiled in this build but not
  // reached.
  return;
#endif
  // A load that blocks (a FIFO without a writer) must not hang the suite.
  // A detached thread: one blocked for good is left behind, the test fails.
  auto promise = std::make_shared<std::promise<std::string>>();
  // The future is taken before the thread starts. The promise is held by a shared pointer that the
  // thread copies, so it outlives this function when the wait below gives up and the load ends
  // later.
  auto result = promise->get_future();
  // Both captures are copies, since the thread may outlive the test body and references would
  // dangle. std::async would not do here: the destructor of its future waits for the task, so a
  // blocked load would hang the suite after all.
  std::thread([path, promise] {
    try {
      load_config(path);
      // Acceptance is passed on as ordinary text; it then differs from the expected message, and
      // the comparison below shows it.
      promise->set_value("accepted");
    } catch (const ConfigError &e) {
      // The error crosses to the test's thread as a string. An exception of another type would
      // leave the thread's function and end the whole program through std::terminate.
      promise->set_value(e.what());
    }
  }).detach();
  // A fatal assertion, because get() on a result that is not ready would wait without limit.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "load_config(" << path << ") blocked";
  EXPECT_EQ(result.get(), message);
}

// Returns the path so that a case can write its configuration and hand it back in one expression.
// The stream is closed before the return, so the load sees the complete text.
std::string write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
  return path;
}

// Each case builds its files in the fixture's folder and returns the path to load. That path is
// the folder itself in the first case and DIR/rc522d.toml in the others.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigPaths,
    testing::Values(
        BadPath{"Directory", [](const std::string &dir) { return dir; },
                "DIR: cannot read: it is a directory; expected a TOML file"},
        BadPath{"Fifo",
                [](const std::string &dir) {
                  std::string p = dir + "/rc522d.toml";
                  // Opening a FIFO for reading normally blocks until somebody opens it for
                  // writing, and nobody does here. The refusal must therefore come from the file's
                  // type, before any read is tried.
                  mkfifo(p.c_str(), 0600);
                  return p;
                },
                "DIR/rc522d.toml: cannot read: not a regular file; expected a TOML file"},
        BadPath{"DeviceIsARegularFile",
                [](const std::string &dir) {
                  // The device has to exist for this case: a path with nothing behind it is
                  // accepted in other tests, while an existing file of the wrong type is refused.
                  write_file(dir + "/spidev0.0", "");
                  return write_file(dir + "/rc522d.toml", "[[reader]]\nname = \"a\"\nbus = \"chardev\"\ndevice = \"" +
                                                              dir + "/spidev0.0\"\n");
                },
                "DIR/rc522d.toml:1: reader[0].device: expected a character device (spidev, i2c-dev or the driver's "
                "node), \"DIR/spidev0.0\" is a regular file"},
        BadPath{"OneDeviceThroughALink",
                [](const std::string &dir) {
                  std::filesystem::create_directory(dir + "/dev");
                  // Now dev/spidev0.0 and by-path/spidev0.0 lead to the same place. spidev0.0
                  // itself is never created, so the link has to be resolved although the last part
                  // of the path does not exist.
                  std::filesystem::create_directory_symlink(dir + "/dev", dir + "/by-path");
                  return write_file(dir + "/rc522d.toml", "[[reader]]\nname = \"a\"\ndevice = \"" + dir +
                                                              "/dev/spidev0.0\"\n"
                                                              "[[reader]]\nname = \"b\"\ndevice = \"" +
                                                              dir + "/by-path/spidev0.0\"\n");
                },
                "DIR/rc522d.toml:4: reader[1].device: expected a device no other reader uses; "
                "\"DIR/by-path/spidev0.0\" (DIR/dev/spidev0.0) is also reader[0]'s (line 1)"}),
    [](const auto &info) { return std::string(info.param.name); });
