// The reader port on a real (or emulated) chip: devbus and picc underneath,
// the health check and the recovery steps the reader calls, the RST pin through a
// ResetLine.
#include "chip_port.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "picc.h"
#include "devbus.h"
#ifdef RC522D_NDEF_READ
#include "ndef_read.h"
#endif

namespace rc522d {

namespace {

std::atomic<std::uint64_t> accesses{0};

std::string hex(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02Xh", v);
  return buf;
}

struct CardOperationStopped {};

class ChipPort final : public ReaderPort {
 public:
  ChipPort(const ReaderConfig &config, std::unique_ptr<ResetLine> reset)
      : config_(config),
        gain_(rx_gain_code(config.rx_gain_db)),
        reset_(std::move(reset)),
        pulse_(config.reset_pin ? config.reset_pin->pulse : ResetPin{}.pulse) {}

  void open() override {
    bus_.reset();
    try {
      bus_ = devbus::open(config_.bus_spec());
    } catch (const devbus::Error &e) {
      throw PortError(e.what());
    }
    bus_->set_observer([this](const devbus::Access &) {
      accesses.fetch_add(1, std::memory_order_relaxed);
      // A card operation past its time stops at its next access; the type is
      // no std::exception, so that the card library cannot take it for the card's.
      if (abort_ && abort_->load()) throw CardOperationStopped{};
    });
  }

  void with_chip(const std::function<void(picc::Pcd &)> &op, const std::atomic<bool> &abort) override {
    abort_ = &abort;
    struct Clear {
      const std::atomic<bool> *&abort;
      ~Clear() { abort = nullptr; }
    } clear{abort_};
    run([&] { op(pcd_); });
  }

  // Re-initialisation without a reset: picc's set-up written again (what a
  // chip that lost it needs).
  void init() override {
    run([&] {
      if (!initialised_) {
        full_init();
        return;
      }
      pcd_.configure(gain_);
      remember();
    });
  }

  Scan scan() override {
    Scan out;
    run([&] {
      picc::Card cards[8];
      picc::ScanResult r = pcd_.scan(cards, true);
      // Nothing answered and the exchange went wrong: the chip itself did not
      // behave (no timer, no flags), which the health check then looks at.
      out.chip_ok = !(r.errors > 0 && !r.answered && r.found == 0);
      for (std::size_t i = 0; i < r.found; ++i) {
        const picc::Card &c = cards[i];
        Card card;
        card.uid.assign(c.uid, c.uid + c.uid_size);
        card.atqa = picc::atqa_word(c.atqa);
        card.sak = c.sak;
        card.type = std::string(picc::describe(picc::card_type(c.atqa, c.sak)));
        out.cards.push_back(std::move(card));
      }
    });
    return out;
  }

#ifdef RC522D_NDEF_READ
  NdefRead read_ndef(const Card &card, Steady::time_point deadline) override {
    NdefRead out;
    run([&] { out = read_ndef_message(pcd_, card, deadline); });
    pcd_.forget_timeout();  // the card commands loaded other time-outs
    return out;
  }
#endif

  std::string check() override {
    std::string why;
    run([&] {
      std::uint8_t version = ReadRawRC(VersionReg);
      if (version != version_) {
        why = "VersionReg reads " + hex(version) + ", was " + hex(version_);
        return;
      }
      if (const auto m = pcd_.verify()) {
        why = std::string(m->name) + " reads " + hex(m->read) + ", expected " + hex(m->expected) +
              (m->mask == 0xFF ? "" : " in mask " + hex(m->mask)) + (m->reg == TxControlReg ? " (antenna off)" : "");
        return;
      }
      // The service never authenticates: a crypto unit left on enciphers every
      // frame and no card understands the chip.  Clear it; if it stays, say so.
      if (!pcd_.crypto1_off()) why = "Status2Reg MFCrypto1On stays set";
    });
    return why;
  }

  void soft_reset() override {
    // picc::Pcd::init starts with SoftReset; the following init() then only re-checks.
    run([&] { full_init(); });
  }

  bool pulse_reset_pin() override {
    if (!reset_) return false;
    reset_->set(false);
    std::this_thread::sleep_for(pulse_);
    reset_->set(true);
    // The oscillator starts and the chip comes out of reset within about a millisecond.
    std::this_thread::sleep_for(Millis(5));
    initialised_ = false;
    return true;
  }

 private:
  template <class F>
  void run(F &&f) {
    if (!bus_) throw PortError(config_.device + ": not open");
    try {
      devbus::Binding binding(*bus_);
      f();
    } catch (const devbus::Error &e) {
      throw PortError(e.what());
    }
  }
  void full_init() {
    int gain = gain_;
    if (!pcd_.init(gain)) throw PortError(config_.device + ": the chip did not finish SoftReset (CommandReg never read 20h)");
    remember();
    initialised_ = true;
  }
  void remember() {
    version_ = ReadRawRC(VersionReg);
    if (version_ == 0x00 || version_ == 0xFF)
      throw PortError(config_.device + ": VersionReg reads " + hex(version_) + ": no chip answers (wiring, power, RST low)");
  }

  ReaderConfig config_;
  std::uint8_t gain_;
  std::unique_ptr<devbus::Bus> bus_;
  std::unique_ptr<ResetLine> reset_;
  Millis pulse_;
  picc::Pcd pcd_;
  const std::atomic<bool> *abort_ = nullptr;  // set during a card operation (its thread only)
  bool initialised_ = false;
  std::uint8_t version_ = 0;
};

}  // namespace

std::uint64_t chip_port_accesses() { return accesses.load(); }

std::uint8_t rx_gain_code(unsigned db) {
  switch (db) {
    case 18: return 0;
    case 23: return 1;
    case 38: return 5;
    case 43: return 6;
    case 48: return 7;
    default: return 4;  // 33 dB, the reset value
  }
}

std::unique_ptr<ReaderPort> make_chip_port_with_line(const ReaderConfig &config, std::unique_ptr<ResetLine> reset) {
  return std::make_unique<ChipPort>(config, std::move(reset));
}

std::unique_ptr<ReaderPort> make_chip_port(const ReaderConfig &config) {
  return make_chip_port_with_line(config, config.reset_pin ? gpio_reset_line(*config.reset_pin) : nullptr);
}

}  // namespace rc522d
