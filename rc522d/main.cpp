// rc522d: card events from MFRC522 readers, as JSON lines, hooks and MQTT.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "chip_port.h"
#include "config.h"
#include "daemon.h"
#include "event.h"
#include "mqtt.h"

#ifndef RC522D_VERSION
#define RC522D_VERSION "0"
#endif

namespace {
constexpr char default_config[] = "/etc/rc522d/rc522d.toml";
}

namespace {
// Picks one of three modes in a fixed order: print the example, check a file, or run the service.
// The first two return before signal handlers or a Daemon exist, so they touch no reader. With
// both options given, the example wins.
int run(int argc, char **argv) {
  using namespace rc522d;
  CLI::App app{"rc522d: card events from MFRC522 readers as JSON lines on standard output, hooks and MQTT.", "rc522d"};
  std::string config_file = default_config, check_file;
  bool example = false;
  Overrides o;
  app.add_option("-c,--config", config_file, "configuration file to run with")->capture_default_str();
  app.add_option("--check-config", check_file, "check a configuration file, print what it configures, and exit");
  app.add_flag("--example-config", example, "print a complete, commented example configuration and exit");
  app.add_option("--poll-interval", o.poll_interval_ms, "override every reader's poll_interval_ms");
  app.add_option("--misses", o.misses, "override every reader's misses");
  app.add_option("--rx-gain", o.rx_gain_db, "override every reader's rx_gain_db");
  app.add_option("--device", o.device, "override the device of the only reader");
  app.add_option("--mqtt-host", o.mqtt_host, "override (or enable) MQTT with this broker");
  app.add_option("--mqtt-port", o.mqtt_port, "override the MQTT broker's port");
  app.add_flag("--no-mqtt", o.no_mqtt, "do not publish to MQTT");
  app.add_flag("--no-hooks", o.no_hooks, "do not run hooks");
  app.set_version_flag("--version", std::string("rc522d ") + RC522D_VERSION);
  app.footer(
      "Exit status: 0 after SIGTERM/SIGINT or a successful check, 1 on a run-time failure, 2 for bad usage or "
      "an invalid configuration.  SIGHUP reloads the configuration.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int rc = app.exit(e);
    // CLI11 also throws for --help and --version, with exit code 0; app.exit has printed their
    // text by now. A real usage error, such as an unknown option, ends as 2.
    return (e.get_exit_code() == 0) ? 0 : (rc == 0 ? 0 : 2);
  }

  if (example) {
    std::fputs(example_config().c_str(), stdout);
    return 0;
  }
  // Start, check and reload share this, so command-line overrides still hold after the file is
  // read again. It captures o by reference, which must therefore outlive the Daemon.
  auto load = [&](const std::string &file) {
    Config c = load_config(file);
    apply_overrides(c, o);
    return c;
  };
  if (!check_file.empty()) {
    try {
      Config c = load(check_file);
      // What the service would find when it sets MQTT up (reload included).
      if (c.mqtt)
        for (const auto &w : check_mqtt_files(*c.mqtt)) std::fprintf(stderr, "rc522d: warning: %s\n", w.c_str());
      std::printf("%s: ok: %zu reader(s)", check_file.c_str(), c.readers.size());
      for (const auto &r : c.readers)
        std::printf(" %s(%s %s)", r.name.c_str(), std::string(bus_name(r.bus)).c_str(), r.device.c_str());
      std::printf(", hooks %s, mqtt %s\n", c.hooks.on.empty() ? "off" : "on", c.mqtt ? "on" : "off");
      return 0;
    } catch (const ConfigError &e) {
      std::fprintf(stderr, "rc522d: %s\n", e.what());
      return 2;
    } catch (const MqttSetupError &e) {
      std::fprintf(stderr, "rc522d: %s\n", e.what());
      return 2;
    }
  }
  // Here a ConfigError gives 2; another kind of exception passes on to main() and gives 1.
  Config config;
  try {
    config = load(config_file);
  } catch (const ConfigError &e) {
    std::fprintf(stderr, "rc522d: %s\n", e.what());
    return 2;
  }
  // Comes before the Daemon is built, so that a signal during its set-up already meets the
  // handlers.
  install_signal_handlers();
  std::fprintf(stderr, "rc522d: rc522d %s starting at %s with %s: %zu reader(s)\n", RC522D_VERSION,
               format_time(Clock::now()).c_str(), config_file.c_str(), config.readers.size());
  try {
    // The config is moved in and must not be used below. The lambda lets the daemon load the same
    // file again. Construction sits inside the try, so a failed set-up is reported like a failed
    // run, with status 1.
    Daemon daemon(std::move(config), make_chip_port, [&] { return load(config_file); });
    return daemon.run();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "rc522d: %s\n", e.what());
    return 1;
  }
}
}  // namespace

int main(int argc, char **argv) {
  // Catches what run() lets through, so the process ends with a message and status 1 instead of
  // std::terminate.
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "rc522d: %s\n", e.what());
    return 1;
  }
}
