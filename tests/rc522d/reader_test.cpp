// The reader's logic over a chip double: events for a resting card through
// chip faults, and which step of the recovery ladder brings a reader back.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "reader.h"

using namespace rc522d;

namespace {

// The test owns this state and changes it between calls while the reader works on it through
// FakePort, so a change takes effect at the next port call.
struct FakeChip {
  bool plugged = true;
  bool configured = false;
  bool wedged = false;  // only SoftReset clears it
  bool dead = false;    // only the RST pin clears it
  bool has_pin = false;
  // Each counter is the number of coming calls that fail; a failing call takes one off, so a value
  // of 1 fails once and the next call gets through.
  int fail_scans = 0, fail_checks = 0;
  std::vector<Card> field;
  // read_ndef: what it gives, or throws when unset; the deadlines it was given.
  std::optional<NdefRead> ndef;
  std::vector<Steady::time_point> ndef_deadlines;
};

// Plays the hardware side of ReaderPort. Faults show in three ways: an exception when unplugged or
// when a scan is made to fail, a text from check(), or an init() without effect.
class FakePort : public ReaderPort {
 public:
  explicit FakePort(FakeChip &chip) : c_(chip) {}
  void open() override { need(); }
  void init() override {
    need();
    // A wedged or dead chip swallows the initialisation without an error, so only a later check()
    // can tell that it did not work.
    if (!c_.wedged && !c_.dead) c_.configured = true;
  }
  Scan scan() override {
    need();
    if (c_.fail_scans > 0) {
      --c_.fail_scans;
      throw PortError("/dev/spidev1.0: SPI_IOC_MESSAGE: Input/output error");
    }
    // An unconfigured chip reports an empty field instead of failing. To the caller this looks
    // just like a card taken away, so a missed card has to be checked against the chip's health
    // before it counts as gone.
    return {true, {}, c_.configured ? c_.field : std::vector<Card>{}};
  }
  std::string check() override {
    need();
    if (c_.fail_checks > 0) {
      --c_.fail_checks;
      return "VersionReg reads 00h";
    }
    // An empty string means healthy; other text is the reason, which the tables expect as the
    // detail of reader-lost.
    return c_.configured ? "" : "TModeReg reads 00h, expected 8Dh";
  }
  void soft_reset() override {
    need();
    // Clears a wedge but leaves `dead` alone, and the chip loses its configuration, so init() has
    // to follow before cards are seen again.
    c_.wedged = false;
    c_.configured = false;
  }
  NdefRead read_ndef(const Card &, Steady::time_point deadline) override {
    // Recorded before the possible throw, so that a failed read is counted too.
    c_.ndef_deadlines.push_back(deadline);
    if (!c_.ndef) throw PortError("/dev/spidev1.0: SPI_IOC_MESSAGE: Input/output error");
    return *c_.ndef;
  }
  bool pulse_reset_pin() override {
    // Without a pin nothing changes and false tells the reader that this step is not available.
    // With one, both faults are cleared, but the chip still needs init() afterwards.
    if (!c_.has_pin) return false;
    c_.dead = c_.wedged = c_.configured = false;
    return true;
  }

 private:
  void need() const {
    if (!c_.plugged) throw PortError("/dev/spidev1.0: SPI_IOC_MESSAGE: No such device");
  }
  // A reference, so the chip must outlive the reader that owns this port; the tests declare the
  // chip first.
  FakeChip &c_;
};

Card card() { return Card{{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x0044, 0x08, "MIFARE Classic 1K"}; }

// `act` runs before the first due time at or after at_ms, not at that exact moment.
struct Step {
  int at_ms;
  std::function<void(FakeChip &)> act;
};

struct ReaderCase {
  const char *name;
  std::function<void(FakeChip &)> setup;
  std::vector<Step> steps;
  int duration_ms;
  const char *events;
};

void PrintTo(const ReaderCase &c, std::ostream *os) { *os << c.name; }
class ReaderScenarios : public testing::TestWithParam<ReaderCase> {};

// Runs the reader on made-up time: the loop jumps from one next_due() to the next, applies the
// steps that have come due, then calls run_due(). It ends only because run_due() moves next_due()
// forward.
TEST_P(ReaderScenarios, Events) {
  const auto &p = GetParam();
  FakeChip chip;
  p.setup(chip);
  ReaderConfig rc;
  rc.name = "door";
  std::ostringstream got;
  std::uint64_t last_seq = 0;
  Reader reader(
      rc, Millis(1000), std::make_unique<FakePort>(chip),
      [&](const Event &e) {
        // last_seq starts at 0, so the first event must carry 1.
        EXPECT_EQ(e.seq, last_seq + 1) << "sequence numbers without gaps";
        last_seq = e.seq;
        got << (got.tellp() ? " " : "") << event_name(e.kind);
        if (!e.detail.empty()) got << "(" << e.detail << ")";
      },
      [](const std::string &) {});
  Steady::time_point t0{};
  reader.start(t0);
  std::size_t next_step = 0;
  for (auto t = reader.next_due(); t <= t0 + Millis(p.duration_ms); t = reader.next_due()) {
    while (next_step < p.steps.size() && t0 + Millis(p.steps[next_step].at_ms) <= t) p.steps[next_step++].act(chip);
    reader.run_due(t);
  }
  EXPECT_EQ(got.str(), p.events);
}

auto resting = [](FakeChip &c) { c.field = {card()}; };

// The detail of reader-back names the step that helped. For the wedged chip init() alone changes
// nothing, and soft_reset() followed by init() restores it; the dead chip also resists that and
// needs the pin. A card that rests through the outage gives no second arrival, and one removed
// meanwhile is reported as left only after reader-back.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderScenarios,
    testing::Values(
        ReaderCase{"RestingCard", resting, {}, 5000, "arrived"},
        ReaderCase{"CardTakenAway", resting, {{1000, [](FakeChip &c) { c.field.clear(); }}}, 3000, "arrived left"},
        ReaderCase{"ChipResetsUnderARestingCard",
                   resting,
                   {{1500, [](FakeChip &c) { c.configured = false; }}},
                   5000,
                   "arrived reader-lost(TModeReg reads 00h, expected 8Dh) reader-back(re-initialised)"},
        ReaderCase{"UnpluggedAndBack",
                   resting,
                   {{1000, [](FakeChip &c) { c.plugged = false; }},
                    {3000, [](FakeChip &c) { c.plugged = true, c.configured = false; }}},
                   6000,
                   "arrived reader-lost(/dev/spidev1.0: SPI_IOC_MESSAGE: No such device) reader-back(re-initialised)"},
        ReaderCase{
            "CardLeavesWhileUnplugged",
            resting,
            {{1000, [](FakeChip &c) { c.plugged = false; }},
             {2000, [](FakeChip &c) { c.plugged = true, c.configured = false, c.field.clear(); }}},
            4000,
            "arrived reader-lost(/dev/spidev1.0: SPI_IOC_MESSAGE: No such device) reader-back(re-initialised) left"},
        ReaderCase{
            "OneFailedPollIsNotAnEvent", resting, {{1000, [](FakeChip &c) { c.fail_scans = 1; }}}, 3000, "arrived"},
        ReaderCase{
            "OneFailedCheckIsNotAnEvent", resting, {{1950, [](FakeChip &c) { c.fail_checks = 1; }}}, 3000, "arrived"},
        ReaderCase{"WedgedChipNeedsSoftReset",
                   resting,
                   {{1500, [](FakeChip &c) { c.configured = false, c.wedged = true; }}},
                   5000,
                   "arrived reader-lost(TModeReg reads 00h, expected 8Dh) reader-back(SoftReset)"},
        ReaderCase{"DeadChipNeedsTheRstPin",
                   [](FakeChip &c) { c.field = {card()}, c.has_pin = true; },
                   {{1500, [](FakeChip &c) { c.configured = false, c.dead = true; }}},
                   5000,
                   "arrived reader-lost(TModeReg reads 00h, expected 8Dh) reader-back(RST pin pulse)"},
        ReaderCase{"DeadChipWithoutPinStaysLost",
                   resting,
                   {{1500, [](FakeChip &c) { c.configured = false, c.dead = true; }}},
                   8000,
                   "arrived reader-lost(TModeReg reads 00h, expected 8Dh)"},
        ReaderCase{"AbsentAtStart",
                   [](FakeChip &c) { c.plugged = false; },
                   {{2500, [](FakeChip &c) { c.plugged = true, c.field = {card()}; }}},
                   4000,
                   "reader-lost(/dev/spidev1.0: SPI_IOC_MESSAGE: No such device) reader-back(re-initialised) arrived"}),
    [](const auto &info) { return std::string(info.param.name); });

// Loss and recovery both fall within the second run_due(): the dead chip scans empty,
// re-initialising and SoftReset do not help, and the pin does. Hence lost() is already false again
// while losses has gone up to 1.
TEST(Reader, CountsWhatHappened) {
  FakeChip chip;
  chip.field = {card()};
  chip.has_pin = true;
  ReaderConfig rc;
  rc.name = "r";
  Reader reader(
      rc, Millis(1000), std::make_unique<FakePort>(chip), [](const Event &) {}, [](const std::string &) {});
  Steady::time_point t0{};
  reader.start(t0);
  reader.run_due(t0);
  chip.configured = false;
  chip.dead = true;
  reader.run_due(t0 + Millis(100));  // the card is missed: the check finds the chip wrong
  EXPECT_FALSE(reader.lost());
  EXPECT_EQ(reader.counters().losses, 1u);
  EXPECT_EQ(reader.counters().recovered_rst_pin, 1u);
  EXPECT_EQ(reader.present().size(), 1u) << "the card stays present through the recovery";
}
}  // namespace

namespace {
// An unset `read` makes the port throw, which stands for a bus error during the read.
struct NdefCase {
  const char *name;
  std::optional<NdefRead> read;
  const char *ndef;  // the event's "ndef"
  const char *log;   // "" : nothing logged
};
void PrintTo(const NdefCase &c, std::ostream *os) { *os << c.name; }
class ReaderNdef : public testing::TestWithParam<NdefCase> {};

// One run_due() must deliver the arrival together with the outcome of the read, even when that
// read fails.
TEST_P(ReaderNdef, ArrivalIsNotHeldBackByTheRead) {
  FakeChip chip;
  chip.field = {card()};
  chip.ndef = GetParam().read;
  ReaderConfig rc;
  rc.name = "door";
  rc.ndef = true;
  std::vector<Event> events;
  std::string log;
  Reader reader(
      rc, Millis(1000), std::make_unique<FakePort>(chip), [&](const Event &e) { events.push_back(e); },
      [&](const std::string &l) { log += l + "\n"; });
  Steady::time_point t0{};
  reader.start(t0);
  reader.run_due(t0);  // the first poll finds the card
  ASSERT_EQ(events.size(), 1u) << "the arrival comes out of the poll that found the card";
  EXPECT_EQ(events[0].kind, EventKind::arrived);
  // The optional has to be set even without a message: it then holds a JSON null, which is
  // different from having no field at all.
  ASSERT_TRUE(events[0].ndef);
  EXPECT_EQ(events[0].ndef->dump(), GetParam().ndef);
  ASSERT_EQ(chip.ndef_deadlines.size(), 1u);
  // The time allowed for reading counts from the time passed to run_due().
  EXPECT_EQ(chip.ndef_deadlines[0], t0 + ndef_read_time);
  // An empty expected text demands an empty log, not just a match, since find("") would succeed on
  // anything.
  if (*GetParam().log) EXPECT_NE(log.find(GetParam().log), std::string::npos) << log;
  else EXPECT_EQ(log, "");
  // Resting on: no second read, no second event.
  for (int i = 1; i <= 10; ++i) reader.run_due(t0 + Millis(100 * i));
  // Ten more rounds, up to t0 + 1000 ms, with the card still in the field must add neither an
  // event nor a read.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(chip.ndef_deadlines.size(), 1u);
}

// Both kinds of failure end in the same "null" event, and only the log line, opening with the
// reader's name and the UID, tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderNdef,
    testing::Values(
        NdefCase{"Records", NdefRead{nlohmann::ordered_json::parse(R"({"records":[]})"), ""}, R"({"records":[]})", ""},
        NdefCase{"NoMessage", NdefRead{std::nullopt, "the MAD names no NDEF sector"}, "null",
                 "door: 04112233445566: no NDEF message: the MAD names no NDEF sector"},
        NdefCase{"BusFailsMidRead", std::nullopt, "null",
                 "door: 04112233445566: no NDEF message: /dev/spidev1.0: SPI_IOC_MESSAGE: Input/output error"}),
    [](const auto &info) { return std::string(info.param.name); });

// rc.ndef keeps its default here. The empty deadline list proves that the port was never asked,
// which the absent field alone would not show.
TEST(ReaderNdef, OffMeansNoReadAndNoField) {
  FakeChip chip;
  chip.field = {card()};
  ReaderConfig rc;
  rc.name = "door";
  std::vector<Event> events;
  Reader reader(
      rc, Millis(1000), std::make_unique<FakePort>(chip), [&](const Event &e) { events.push_back(e); },
      [](const std::string &) {});
  reader.start(Steady::time_point{});
  reader.run_due(Steady::time_point{});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].ndef);
  EXPECT_TRUE(chip.ndef_deadlines.empty());
}
}  // namespace
