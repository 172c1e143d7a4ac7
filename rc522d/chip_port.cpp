// The reader port on a real (or emulated) chip: devbus and picc underneath,
// the health check and the recovery steps the reader calls, the RST pin through a
// ResetLine.
#include "chip_port.h"

#include <cstdio>
#include <thread>

#include "picc.h"
#include "devbus.h"
#ifdef RC522D_NDEF_READ
#include "ndef_read.h"
#endif

namespace rc522d {

namespace {

std::string hex(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02Xh", v);
  return buf;
}

struct CardOperationStopped {};

// The writes of each exchange as one system call where the bus can.
class BusWriteGroup final : public picc::WriteGroup {
 public:
  void use(devbus::Bus *bus) { bus_ = bus; }
  void hold() override {
    if (bus_) bus_->hold_writes();
  }
  void send() override {
    if (bus_) bus_->send_writes();
  }
  void read_many(std::span<const std::uint8_t> regs, std::span<std::uint8_t> values) override {
    if (bus_) bus_->read_many(regs, values);
  }

 private:
  devbus::Bus *bus_ = nullptr;
};

class ChipPort final : public ReaderPort {
 public:
  ChipPort(const ReaderConfig &config, std::unique_ptr<ResetLine> reset)
      : config_(config),
        gain_(rx_gain_code(config.rx_gain_db)),
        reset_(std::move(reset)),
        pulse_(config.reset_pin ? config.reset_pin->pulse : ResetPin{}.pulse) {}

  void open() override {
    close();
    try {
      bus_ = devbus::open(config_.bus_config());
    } catch (const devbus::Error &e) {
      throw PortError(e.what());
    }
    group_.use(bus_.get());
    pcd_.set_write_group(&group_);
  }

  // A card operation past its time stops at its next register access: only
  // while one runs does the bus carry an observer.  The type thrown is no
  // std::exception, so that the card library cannot take it for the card's.
  void with_chip(const std::function<void(picc::Pcd &)> &op, const std::atomic<bool> &abort) override {
    struct Clear {
      devbus::Bus *bus;
      ~Clear() {
        if (bus) bus->set_observer({});
      }
    };
    run([&] {
      // The poll's HLTA (end_poll) may still be on air: the card library
      // writes CommandReg itself, so the operation starts once it is done.
      pcd_.finish_halt();
      const Clear clear{bus_.get()};
      if (bus_)
        bus_->set_observer([&abort](const devbus::Access &) {
          if (abort.load()) throw CardOperationStopped{};
        });
      op(pcd_);
    });
    pcd_.forget_timeout();  // the operation may have driven the chip past the card library
  }

  std::uint64_t bus_accesses() const override { return closed_accesses_ + (bus_ ? bus_->accesses() : 0); }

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
    halt_due_ = false;
    run([&] {
      picc::Card cards[8];
      // The last card is not halted here: the events go out first, end_poll()
      // halts it.
      picc::ScanResult r = pcd_.scan_leaving_last(cards);
      // An exchange ended without the timer's flag or with an impossible
      // ComIrqReg: the chip itself did not behave, which the health check
      // then looks at.
      out.chip_ok = !r.chip_fault;
      if (r.chip_fault)
        out.fault =
            "ComIrqReg reads " + hex(r.irq) +
            ((r.irq & Set1) != 0 ? " (bit 7 reads 0 on a working chip)" : " after the time-out: no TimerIRq, no RxIRq");
      halt_due_ = r.found > 0 && !r.chip_fault;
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

  void end_poll() override {
    if (!halt_due_) return;
    halt_due_ = false;
    run([&] { pcd_.send_halt(); });
  }

#ifdef RC522D_NDEF_READ
  NdefRead read_ndef(const Card &card, Steady::time_point deadline) override {
    NdefRead out;
    run([&] {
      // The scan left its last card selected: halted first (waiting its
      // millisecond), so that the read's WUPA wakes it like the others.
      if (halt_due_) {
        halt_due_ = false;
        (void)pcd_.halt();
      }
      out = read_ndef_message(pcd_, card, deadline);
    });
    pcd_.forget_timeout();  // the card commands loaded other time-outs
    return out;
  }
#endif

  std::string check() override {
    std::string why;
    run([&] {
      // VersionReg, the set-up and Status2Reg read together (one system call
      // on SPI and I2C).
      CheckRead c = check_registers();
      bus_->read_many(std::span(c.regs, c.count), std::span(c.values, c.count));
      why = judge(c);
    });
    return why;
  }

  // The check's registers read along with the poll's first look at
  // ComIrqReg: the same system call, after the chip's wait.
  Scan scan_checked(std::string &why) override {
    CheckRead c = check_registers();
    pcd_.read_along(std::span(c.regs, c.count), std::span(c.values, c.count));
    struct Cancel {
      picc::Pcd &pcd;
      ~Cancel() { pcd.cancel_read_along(); }
    } cancel{pcd_};
    Scan out = scan();
    if (pcd_.read_along_done()) {
      run([&] { why = judge(c); });
    } else {
      why = check();
    }
    return out;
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
  struct CheckRead {
    std::uint8_t regs[2 + picc::Pcd::MaxVerified] = {VersionReg};
    std::uint8_t values[2 + picc::Pcd::MaxVerified] = {};
    std::size_t count = 0;  // VersionReg, the verified registers, Status2Reg
  };
  CheckRead check_registers() const {
    CheckRead c;
    const std::size_t n = 1 + pcd_.verified_registers(std::span(c.regs).subspan<1, picc::Pcd::MaxVerified>());
    c.regs[n] = Status2Reg;
    c.count = n + 1;
    return c;
  }
  // The verdict on the values read, in the order the messages name them;
  // may clear the crypto unit (a bus access).
  std::string judge(const CheckRead &c) {
    const std::size_t n = c.count - 1;
    const std::uint8_t version = c.values[0];
    if (version != version_) return "VersionReg reads " + hex(version) + ", was " + hex(version_);
    if (const auto m = pcd_.verify_values(std::span(c.values + 1, n - 1)))
      return std::string(m->name) + " reads " + hex(m->read) + ", expected " + hex(m->expected) +
             (m->mask == 0xFF ? "" : " in mask " + hex(m->mask)) + (m->reg == TxControlReg ? " (antenna off)" : "");
    // The service never authenticates: a crypto unit left on enciphers every
    // frame and no card understands the chip.  Clear it; if it stays, say so.
    if ((c.values[n] & MFCrypto1On) != 0 && !pcd_.crypto1_off()) return "Status2Reg MFCrypto1On stays set";
    return {};
  }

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
    if (!pcd_.init(gain))
      throw PortError(config_.device + ": the chip did not finish SoftReset (CommandReg never read 20h)");
    remember();
    initialised_ = true;
  }
  void remember() {
    version_ = ReadRawRC(VersionReg);
    if (version_ == 0x00 || version_ == 0xFF)
      throw PortError(config_.device + ": VersionReg reads " + hex(version_) +
                      ": no chip answers (wiring, power, RST low)");
  }

  void close() {
    pcd_.set_write_group(nullptr);
    group_.use(nullptr);
    if (bus_) closed_accesses_ += bus_->accesses();
    bus_.reset();
  }

  ReaderConfig config_;
  std::uint8_t gain_;
  std::unique_ptr<devbus::Bus> bus_;
  BusWriteGroup group_;
  std::uint64_t closed_accesses_ = 0;
  bool halt_due_ = false;
  std::unique_ptr<ResetLine> reset_;
  Millis pulse_;
  picc::Pcd pcd_;
  bool initialised_ = false;
  std::uint8_t version_ = 0;
};

}  // namespace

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
