// The five checks of rc522-doctor and the optional block read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "doctor.h"
#include "picc.h"
#include "rc522.h"
#include "rc522_names.h"
#include "rfid_config.h"

namespace doctor {
namespace {

using devbus::BusKind;

// ---- Chip facts ----
constexpr std::uint8_t SelfTestEnable = 0x09;  // AutoTestReg SelfTest = 1001b
// Written back by restore_chip() to end the self test mode.
constexpr std::uint8_t AutoTestReset = 0x40;   // AutoTestReg after reset (AmpRcv)
// The field check wants both bits set together.
constexpr std::uint8_t TxRFEn = Tx2RFEn | Tx1RFEn;  // TxControlReg, both drivers
constexpr std::size_t InternalBufferSize = 25;
constexpr std::size_t SelfTestBytes = 64;
constexpr std::uint8_t ScratchReg = TReloadRegL;  // read/write, harmless while the timer stands
// The patterns are complements: each data bit has to be 0 once and 1 once, which shows a bit stuck
// at either level.
constexpr std::uint8_t ScratchPatterns[2] = {0x55, 0xAA};
constexpr int VersionReads = 3;
// With ReadyPollUs this allows about 1 ms, plus the time of the register reads.
constexpr int ReadyPolls = 10;
constexpr unsigned ReadyPollUs = 100;
// Together with SelfTestPollUs a limit of about 50 ms, so a chip that never fills its FIFO cannot
// hang the program.
constexpr int SelfTestPolls = 50;  // FIFOLevelReg looks, 1 ms apart, until 64 bytes
constexpr unsigned SelfTestPollUs = 1000;
constexpr std::size_t MaxCards = 8;

// Data sheet reference bytes of the digital self test.
constexpr std::uint8_t SelfTestV1[SelfTestBytes] = {
    0x00, 0xC6, 0x37, 0xD5, 0x32, 0xB7, 0x57, 0x5C, 0xC2, 0xD8, 0x7C, 0x4D, 0xD9, 0x70, 0xC7, 0x73,
    0x10, 0xE6, 0xD2, 0xAA, 0x5E, 0xA1, 0x3E, 0x5A, 0x14, 0xAF, 0x30, 0x61, 0xC9, 0x70, 0xDB, 0x2E,
    0x64, 0x22, 0x72, 0xB5, 0xBD, 0x65, 0xF4, 0xEC, 0x22, 0xBC, 0xD3, 0x72, 0x35, 0xCD, 0xAA, 0x41,
    0x1F, 0xA7, 0xF3, 0x53, 0x14, 0xDE, 0x7E, 0x02, 0xD9, 0x0F, 0xB5, 0x5E, 0x25, 0x1D, 0x29, 0x79};
constexpr std::uint8_t SelfTestV2[SelfTestBytes] = {
    0x00, 0xEB, 0x66, 0xBA, 0x57, 0xBF, 0x23, 0x95, 0xD0, 0xE3, 0x0D, 0x3D, 0x27, 0x89, 0x5C, 0xDE,
    0x9D, 0x3B, 0xA7, 0x00, 0x21, 0x5B, 0x89, 0x82, 0x51, 0x3A, 0xEB, 0x02, 0x0C, 0xA5, 0x00, 0x49,
    0x7C, 0x84, 0x4D, 0xB3, 0xCC, 0xD2, 0x1B, 0x81, 0x5D, 0x48, 0x76, 0xD5, 0x71, 0x61, 0x21, 0xA9,
    0x86, 0x96, 0x83, 0x38, 0xCF, 0x9D, 0x5B, 0x6D, 0xDC, 0x15, 0xBA, 0x3E, 0x7D, 0x95, 0x3B, 0x2F};

struct ChipVersion {
  std::uint8_t value;
  Status status;
  const char *meaning;
  const char *next;
};
// The status and hint of a row become those of the chip check. A new row is enough for a version
// to be accepted, but the self test compares bytes only for 91h and 92h; other versions end in a
// warning there at best.
constexpr ChipVersion KnownVersions[] = {
    {0x91, Status::ok, "MFRC522 version 1.0", ""},
    {0x92, Status::ok, "MFRC522 version 2.0", ""},
    {0x88, Status::warn, "a compatible clone (commonly the Fudan FM17522)", "it usually works like the original"},
    {0xB2, Status::warn, "a clone seen on HW-126 modules", "it usually works like the original"},
    {0x12, Status::warn, "a counterfeit seen on clone modules (NXP: there is no version 12h)",
     "such chips often do not run card commands: if no card is ever read, replace the module"},
};

// Returns a pointer into the static table, so it stays valid for the whole program; null means an
// unknown version.
const ChipVersion *known_version(std::uint8_t v) {
  for (const auto &k : KnownVersions)
    if (k.value == v) return &k;
  return nullptr;
}

std::string hex8(unsigned v) {
  char buf[8];
  // The mask keeps the low byte only, so the result has exactly two digits: 5 gives "05", 1FFh
  // gives "FF".
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFFu);
  return buf;
}

// The separator goes between bytes and not after the last: 12h, 0Ah with a space gives "12 0A".
std::string hex_bytes(std::span<const std::uint8_t> bytes, const char *separator = "") {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += separator;
    out += hex8(bytes[i]);
  }
  return out;
}

std::string lower(std::string s) {
  // Converts by hand, so the result does not depend on the locale.
  for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

using picc::sleep_us;

// ---- --verbose: every register access, the sector key masked ----
struct Tracer {
  // Where the lines go; null drops them. It points into a vector owned by the report, so it must
  // be set anew or cleared whenever that vector may move.
  std::vector<std::string> *sink = nullptr;
  std::string prefix;  // the bus, while probing several
  // Set only around PcdAuthState in the block read, so that other FIFO traffic is shown in full.
  bool masking_key = false;
  unsigned fifo_index = 0;  // FIFO writes since the last FlushBuffer

  void operator()(const devbus::Access &a) {
    // A flush starts a new frame, so the count starts over too.
    if (a.write && a.reg == FIFOLevelReg && (a.value & FlushBuffer)) fifo_index = 0;
    std::string value = "0x" + hex8(a.value);
    // Byte positions count from the flush: 0 is the code, 1 the block, 2 to 7 the key, 8 to 11 the
    // UID. Only the key positions are replaced by stars.
    if (a.write && a.reg == FIFODataReg) {
      // An authentication frame: code, block, six key bytes, four UID bytes.
      if (masking_key && fifo_index >= 2 && fifo_index < 8) value = "0x**";
      ++fifo_index;
    }
    // Comes after the counting, so fifo_index stays right even while nothing is recorded.
    if (sink == nullptr) return;
    std::string line = prefix + (a.write ? "W " : "R ") + "0x" + hex8(a.reg) + " " + rc522::register_name(a.reg);
    // A failed read has no value worth showing, so only a failed write prints the value it tried
    // to send.
    if (a.error_number != 0) {
      line += std::string(a.write ? " " + value : "") + ": " + std::strerror(a.error_number);
    } else {
      line += (a.write ? " " : " -> ") + value;
    }
    sink->push_back(line);
  }
};

// ---- Check 1: the device node ----
std::string describe_node(const struct stat &st) {
  char mode[11] = "c---------";
  if (!S_ISCHR(st.st_mode)) mode[0] = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? '-' : '?';
  const char *rwx = "rwxrwxrwx";
  // 0400 >> i walks from the owner's read bit to the others' execute bit. Mode 0660 matches at i =
  // 0, 1, 3 and 4, which gives "crw-rw----".
  for (int i = 0; i < 9; ++i)
    if (st.st_mode & (0400 >> i)) mode[1 + i] = rwx[i];
  const passwd *pw = ::getpwuid(st.st_uid);
  const group *gr = ::getgrgid(st.st_gid);
  return std::string(mode) + " " + (pw ? pw->pw_name : std::to_string(st.st_uid)) + ":" +
         (gr ? gr->gr_name : std::to_string(st.st_gid));
}

std::string current_user() {
  const passwd *pw = ::getpwuid(::geteuid());
  // The name is copied at once, since a later getpwuid() may reuse the storage behind pw.
  std::string out = pw ? pw->pw_name : "uid " + std::to_string(::geteuid());
  gid_t groups[64];
  const int n = ::getgroups(64, groups);
  if (n <= 0) return out + ", in no supplementary group";
  out += ", in the groups";
  for (int i = 0; i < n; ++i) {
    const group *gr = ::getgrgid(groups[i]);
    out += " " + (gr ? std::string(gr->gr_name) : std::to_string(groups[i]));
  }
  return out;
}

// Looks at the groups of the running process, not at the group database: after usermod they change
// only with a new login, hence the advice to log in again.
bool in_group(gid_t gid) {
  if (::getegid() == gid) return true;
  gid_t groups[64];
  const int n = ::getgroups(64, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

// Used both for a single node that is missing and for each missing node when none of the probed
// buses opens.
const char *enable_hint(BusKind kind) {
  switch (kind) {
    case BusKind::spi:
      return "enable spidev: on a Raspberry Pi dtparam=spi=on in /boot/firmware/config.txt and reboot; on other "
             "boards a device-tree overlay that binds spidev to the chip select; ls /dev/spidev* shows what exists, "
             "--device names another node";
    case BusKind::i2c:
      return "load i2c-dev: sudo modprobe i2c-dev (i2cdetect -l lists the adapters; on a Raspberry Pi "
             "dtparam=i2c_arm=on); --device names another node";
    case BusKind::chardev:
      return "the node comes from the chip's kernel driver, which is not part of this project: load it, or use "
             "--bus spi / --bus i2c";
  }
  return "";
}

// Gets the stored open error instead of opening the node again; stat() only adds the description.
// A null error means that the node opened.
Finding node_finding(BusKind kind, const std::string &path, const devbus::Error *open_error) {
  Finding f{"node"};
  struct stat st {};
  const bool have_stat = ::stat(path.c_str(), &st) == 0;
  f.data["path"] = path;
  if (have_stat) f.data["node"] = describe_node(st);
  // An error from any operation other than "open" came after the node had opened. It passes here
  // and bus_finding() reports it.
  if (open_error == nullptr || open_error->operation() != "open") {
    f.status = Status::ok;
    f.seen = path + (have_stat ? " " + describe_node(st) : std::string()) + ", opened read-write";
    return f;
  }
  const int err = open_error->error_number();
  f.status = Status::fail;
  f.data["errno"] = err;
  f.seen = open_error->what();
  if (err == ENOENT) {
    f.next = enable_hint(kind);
  } else if (err == EACCES || err == EPERM) {
    // Owner, mode and the user's own groups stand side by side, so the reader can see which right
    // is lacking.
    f.seen += " (" + (have_stat ? describe_node(st) + "; " : std::string()) + "you are " + current_user() + ")";
    // Joining the node's group helps only if that group may read and write (060) and the process
    // is not in it already. Group 0 is excluded, so the advice is never to join root's group; such
    // cases get the udev rule below.
    if (have_stat && st.st_gid != 0 && (st.st_mode & 060) == 060 && !in_group(st.st_gid)) {
      const group *gr = ::getgrgid(st.st_gid);
      f.next = std::string("join the node's group: sudo usermod -aG ") + (gr ? gr->gr_name : "GROUP") +
               " $USER, then log in again";
    } else {
      f.next = std::string("install rc522-tools (its udev rule gives the group ") + RC522_DOCTOR_GROUP +
               " read and write access to the build's nodes) and sudo usermod -aG " + RC522_DOCTOR_GROUP +
               " $USER, then log in again; or a udev rule of your own, e.g. SUBSYSTEM==\"" +
               (kind == BusKind::spi ? "spidev" : kind == BusKind::i2c ? "i2c-dev" : "misc") +
               "\", GROUP=\"" + RC522_DOCTOR_GROUP + "\", MODE=\"0660\"";
    }
  } else if (err == ENXIO || err == ENODEV) {
    f.next = "the node exists but no device is behind it: check the overlay (spidev) or the adapter (i2c-dev), "
             "and dmesg";
  } else {
    f.next = "check the node with ls -l and dmesg";
  }
  return f;
}

// ---- Check 2: the bus ----
std::string i2c_bus_number(const std::string &path) {
  // Takes what follows the last dash, so /dev/i2c-1 gives "1" for the i2cdetect command; without a
  // dash the letter N stands in its place.
  const auto dash = path.rfind('-');
  return dash == std::string::npos ? "N" : path.substr(dash + 1);
}

// Adapter drivers differ in the errno they give for a missing acknowledge, so several are taken as
// one.
bool is_nack(int err) { return err == ENXIO || err == EREMOTEIO || err == EIO || err == ETIMEDOUT; }

std::string nack_next(const std::string &path, std::uint16_t address) {
  return "nothing acknowledges at 0x" + lower(hex8(address)) +
         ": check the address pins (EA low: 0x28 plus ADR_2..0), that the chip's I2C pin is tied high (the common "
         "module is wired for SPI only), the pull-ups on SDA and SCL to 3.3 V, the supply and RST, then sudo "
         "i2cdetect -y " + i2c_bus_number(path) + " (--address names another address)";
}

// Asked for only when VersionReg reads 00h or FFh throughout, the picture of a bus on which nobody
// answers.
const char *no_chip_checklist(BusKind kind) {
  switch (kind) {
    case BusKind::spi:
      return "nothing drives MISO: check MISO, SCK, MOSI and the chip select (SDA pin) wiring, the bus and chip "
             "select of the node, 3.3 V and GND, RST held high; FFh also comes from a wrong SPI mode";
    case BusKind::i2c:
      return "check SDA/SCL, 3.3 V and GND, RST held high and the chip's I2C interface-select pin";
    case BusKind::chardev:
      return "the kernel driver reads nothing from the chip: check its wiring, 3.3 V, RST held high";
  }
  return "";
}

// ---- The doctor's state through the checks ----
class Doctor {
 public:
  explicit Doctor(const Options &o) : opt_(o) {}
  Report run();

 private:
  struct Candidate {
    BusKind kind;
    std::string path;
    // Owned here; bus_ only borrows it, so the candidates must outlive the checks.
    std::unique_ptr<devbus::Bus> bus;
    // Set when opening threw, in which case bus stays null.
    std::optional<devbus::Error> error;
    // Empty until a read of VersionReg succeeds. A value here also tells bus_finding() that the
    // device has answered once, so it need not ask again.
    std::optional<std::uint8_t> version;  // read by the probe
  };
  Candidate open_candidate(BusKind kind, const std::string &path) const;
  Finding bus_finding(Candidate &c);
  Finding chip_finding();
  Finding selftest_finding();
  Finding field_finding(picc::Pcd &pcd, std::vector<picc::Card> &cards);
  Finding read_finding(picc::Pcd &pcd, const std::vector<picc::Card> &cards);
  bool wait_ready();
  void restore_chip();
  template <class Check>
  void step(const char *name, Check &&check);
  void skip_rest(const char *why);

  // A reference, not a copy: the options must live as long as the Doctor.
  const Options &opt_;
  Report report_;
  // Borrowed from the chosen candidate; stays null if opening failed after the node itself had
  // opened, and then the bus check must fail before anything uses it.
  devbus::Bus *bus_ = nullptr;
  Tracer tracer_;
  // True when the user gave a bus. That permits writing even to a chip of unknown version.
  bool named_ = false;
  bool may_write_ = false;
  // Tells run() that the chip must be restored at the end, also after a bus error.
  bool wrote_ = false;
  std::uint8_t version_ = 0;
  // Null unless the chip check passed with a known version; selftest_finding() dereferences it
  // without a test.
  const ChipVersion *known_ = nullptr;
};

Doctor::Candidate Doctor::open_candidate(BusKind kind, const std::string &path) const {
  Candidate c{kind, path, nullptr, std::nullopt, std::nullopt};
  try {
    c.bus = devbus::open(devbus::BusSpec{kind, path, opt_.spi_speed_hz, opt_.i2c_address});
  } catch (const devbus::Error &e) {
    // Kept rather than passed on: while probing, a bus that does not open must not stop the others
    // from being tried.
    c.error = e;
  }
  return c;
}

// Runs one check; the register accesses it makes land in its finding.
template <class Check>
void Doctor::step(const char *name, Check &&check) {
  // A placeholder goes in first, so the accesses have a place to land while the check runs. If the
  // check throws, the placeholder stays as the last finding and run() turns it into the failure.
  report_.findings.push_back(Finding{name});
  tracer_.sink = opt_.verbose ? &report_.findings.back().accesses : nullptr;
  // The check must not add to report_.findings itself, because the sink points into the last
  // element.
  Finding result = check();
  Finding &cur = report_.findings.back();
  // The check's own Finding knows nothing of the recorded accesses, so they are carried over
  // before it replaces the placeholder.
  result.accesses = std::move(cur.accesses);
  cur = std::move(result);
  // Left pointing at this finding, so accesses made between checks, such as those of the final
  // restore_chip(), are listed under it.
  tracer_.sink = opt_.verbose ? &cur.accesses : nullptr;
}

void Doctor::skip_rest(const char *why) {
  tracer_.sink = nullptr;  // the findings may move
  static const char *const order[] = {"node", "bus", "chip", "selftest", "field"};
  for (const char *name : order) {
    bool done = false;
    // Checks that already have a finding keep it; only the missing ones are added, in the order of
    // the list. After a failed chip check these are selftest and field.
    for (const auto &f : report_.findings) done = done || f.check == name;
    if (!done) report_.findings.push_back(Finding{name, Status::skip, why});
  }
  if (opt_.read_block) report_.findings.push_back(Finding{"read", Status::skip, why});
}

Finding Doctor::bus_finding(Candidate &c) {
  Finding f{"bus"};
  // Opening got past the node but a later setup step failed, so there is no bus to use and the
  // stored error is the whole result.
  if (c.error && c.error->operation() != "open") {
    const devbus::Error &e = *c.error;
    f.status = Status::fail;
    f.seen = e.what();
    f.data["operation"] = e.operation();
    f.data["errno"] = e.error_number();
    if (c.kind == BusKind::spi) {
      // SPI settings are applied while opening, so a refusal here most likely concerns the mode,
      // word size or speed; the hint names the values asked for.
      f.next = "is " + c.path + " a spidev node? the controller may refuse SPI mode " +
               std::to_string(RFID_SPI_MODE) + ", " + std::to_string(RFID_SPI_BITS) +
               " bits per word or the speed (--speed HZ)";
    } else if (e.error_number() == EBUSY) {
      // EBUSY on I2C means that the address is taken, so the general error text is replaced by one
      // that says so.
      f.seen = c.path + ": address 0x" + lower(hex8(opt_.i2c_address)) + " is claimed by a kernel driver (" +
               e.what() + ")";
      f.next = "i2cdetect shows it as UU: unbind that driver, or use its character device with --bus chardev";
    } else {
      f.next = "check dmesg for the adapter";
    }
    return f;
  }
  switch (c.kind) {
    case BusKind::spi: {
      // The cast relies on the kind: a candidate of kind spi must hold an SpiBus. No register is
      // read for SPI, which has no acknowledge; whether a chip answers is left to the chip check.
      const auto &spi = static_cast<const devbus::SpiBus &>(*c.bus);
      const auto &a = spi.actual(), &w = spi.wanted();
      f.data["mode"] = a.mode;
      f.data["bits_per_word"] = a.bits;
      f.data["speed_hz"] = a.speed_hz;
      f.seen = "SPI mode " + std::to_string(a.mode) + ", " + std::to_string(a.bits) + " bits per word, " +
               std::to_string(a.speed_hz) + " Hz, set and read back";
      // A wrong mode or word size garbles every transfer and fails the check, while a different
      // clock speed is only a warning.
      if (a.mode != w.mode || a.bits != w.bits) {
        f.status = Status::fail;
        f.seen = "spidev reads back SPI mode " + std::to_string(a.mode) + " and " + std::to_string(a.bits) +
                 " bits per word, asked for mode " + std::to_string(w.mode) + " and " + std::to_string(w.bits);
        f.next = "the controller does not keep this setting; check its driver in dmesg";
      } else if (a.speed_hz != w.speed_hz) {
        f.status = Status::warn;
        f.seen += " (asked for " + std::to_string(w.speed_hz) + " Hz)";
        f.next = "the controller rounds the clock; nothing to do unless reads are unstable";
      } else {
        f.status = Status::ok;
      }
      return f;
    }
    case BusKind::i2c: {
      f.data["address"] = opt_.i2c_address;
      // If the probe has read VersionReg, the address has already been acknowledged. A named bus
      // was not probed, and a probe read may have failed, so the read is made here.
      if (!c.version) {
        try {
          c.version = bus_->read(VersionReg);
        } catch (const devbus::Error &e) {
          f.status = Status::fail;
          f.data["errno"] = e.error_number();
          // A missing acknowledge gets the wiring and address checklist; any other error points to
          // the adapter instead.
          if (is_nack(e.error_number())) {
            f.seen = c.path + ": no acknowledge at address 0x" + lower(hex8(opt_.i2c_address)) + " (" +
                     e.operation() + ": " + std::strerror(e.error_number()) + ")";
            f.next = nack_next(c.path, opt_.i2c_address);
          } else {
            f.seen = e.what();
            f.next = "check dmesg for the adapter";
          }
          return f;
        }
      }
      f.status = Status::ok;
      f.seen = "I2C address 0x" + lower(hex8(opt_.i2c_address)) + " set and acknowledged";
      return f;
    }
    case BusKind::chardev: {
      // As with I2C, a successful read during the probe is proof enough and is not repeated.
      if (!c.version) {
        try {
          c.version = bus_->read(VersionReg);
        } catch (const devbus::Error &e) {
          f.status = Status::fail;
          f.seen = e.what();
          f.data["errno"] = e.error_number();
          f.next = "the kernel driver refused a register read: see dmesg";
          return f;
        }
      }
      f.status = Status::ok;
      f.seen = "the driver takes two-byte register messages";
      return f;
    }
  }
  return f;
}

Finding Doctor::chip_finding() {
  Finding f{"chip"};
  std::uint8_t reads[VersionReads];
  // All reads are made before any is judged, so the message can show the whole series.
  for (auto &r : reads) r = bus_->read(VersionReg);
  version_ = reads[0];
  // Looked up from the first read alone, before the comparison; the lookup is undone if the reads
  // differ.
  known_ = known_version(version_);
  f.data["version_reg"] = version_;
  f.data["reads"] = std::vector<int>(std::begin(reads), std::end(reads));
  for (const auto r : reads) {
    if (r != reads[0]) {
      f.status = Status::fail;
      f.seen = "VersionReg reads differ: " + hex_bytes(std::span(reads), " ") + "h";
      f.next = "a loose wire or a clock too fast for the wiring: shorter wires, a lower --speed (e.g. 1000000)";
      known_ = nullptr;
      return f;
    }
  }
  // Decided only after the version is known. On a bus that was merely probed, an unknown version
  // may belong to some other device, which must not be written to.
  may_write_ = named_ || known_ != nullptr;
  std::string lines;
  if (may_write_) {
    // Saved first, so the timer reload value can be put back after the test.
    const std::uint8_t saved = bus_->read(ScratchReg);
    std::uint8_t back[2];
    // Set before the write itself, so a bus error during the test still makes run() restore the
    // chip.
    wrote_ = true;
    for (int i = 0; i < 2; ++i) {
      bus_->write(ScratchReg, ScratchPatterns[i]);
      back[i] = bus_->read(ScratchReg);
    }
    bus_->write(ScratchReg, saved);
    f.data["scratch"] = {{"register", rc522::register_name(ScratchReg)}, {"wrote", {0x55, 0xAA}}, {"read", {back[0], back[1]}}};
    if (back[0] != ScratchPatterns[0] || back[1] != ScratchPatterns[1]) {
      // The patterns are complements, so a bit equal in both answers did not follow the writes.
      // Answers 57h and AAh give AND 02h and OR FFh: stuck1 is 02h, stuck0 is 00h. The cast cuts
      // the result of ~, an int, back to one byte.
      const std::uint8_t stuck1 = back[0] & back[1], stuck0 = static_cast<std::uint8_t>(~(back[0] | back[1]));
      lines = "; " + std::string(rc522::register_name(ScratchReg)) + " wrote 55h, read " + hex8(back[0]) + "h, wrote AAh, read " +
              hex8(back[1]) + "h";
      // All eight bits stuck the same way point to the line as a whole: FFh read twice is a line
      // stuck at 1, 00h twice one stuck at 0.
      if (stuck0 == 0xFF || stuck1 == 0xFF) {
        lines += std::string(": the data line is stuck at ") + (stuck1 == 0xFF ? "1" : "0");
      } else if (stuck0 || stuck1) {
        lines += ": bits stuck at 0: " + hex8(stuck0) + "h, at 1: " + hex8(stuck1) + "h";
      } else {
        // No bit is stuck, yet the bytes are wrong, for example AAh and then 55h: the bits move
        // but arrive in other places.
        lines += ": data bits swapped";
      }
      f.status = Status::fail;
    } else {
      lines = "; " + std::string(rc522::register_name(ScratchReg)) + " wrote 55h and AAh and read both back";
    }
  }
  // Judged after the scratch test, so that on a named bus the message can also say what the data
  // line did.
  if (version_ == 0x00 || version_ == 0xFF) {
    f.status = Status::fail;
    f.seen = "VersionReg reads " + hex8(version_) + "h " + std::to_string(VersionReads) + " times: no chip answers" +
             lines;
    f.next = no_chip_checklist(bus_->kind());
    if (!may_write_) f.seen += " (bus not named: nothing written)";
    known_ = nullptr;
    return f;
  }
  if (known_ == nullptr) {
    f.status = Status::fail;
    f.seen = "VersionReg reads " + hex8(version_) + "h: not a reader chip this doctor knows" + lines +
             (may_write_ ? "" : " (bus not named: nothing written)");
    f.next = "another device may answer here; name the bus with --bus to check it anyway";
    return f;
  }
  f.data["meaning"] = known_->meaning;
  // The version is known, so this failure can only come from the scratch test. It has to be
  // handled before the status of the version overwrites it.
  if (f.status == Status::fail) {
    f.seen = "VersionReg " + hex8(version_) + "h (" + known_->meaning + ")" + lines;
    f.next = "check the data lines: MOSI and MISO (SPI), SDA and SCL (I2C), and their solder joints";
    // With faulty data lines even a matching version number proves little, so the chip no longer
    // counts as known.
    known_ = nullptr;
    return f;
  }
  f.status = known_->status;
  f.seen = "VersionReg " + hex8(version_) + "h, " + std::to_string(VersionReads) + " reads: " + known_->meaning + lines;
  f.next = known_->next;
  return f;
}

bool Doctor::wait_ready() {
  // Sleeps before each read, so the chip gets time to begin its reset before CommandReg is looked
  // at. The PowerDown bit reads 1 until the chip is ready.
  for (int i = 0; i < ReadyPolls; ++i) {
    sleep_us(ReadyPollUs);
    if ((bus_->read(CommandReg) & PowerDown) == 0) return true;
  }
  return false;
}

// The data sheet's procedure: SoftReset, clear the internal buffer (25 zero
// bytes through Mem), AutoTestReg 09h, one 00h into the FIFO, CalcCRC; the
// 64 result bytes then stand in the FIFO.
Finding Doctor::selftest_finding() {
  Finding f{"selftest"};
  // wrote_ is not set here: this check runs only after a passed chip check, which has already
  // written to the scratch register and set it.
  bus_->write(CommandReg, PCD_RESETPHASE);
  if (!wait_ready()) {
    f.status = Status::fail;
    f.seen = "the chip does not come out of SoftReset (CommandReg reads " + hex8(bus_->read(CommandReg)) + "h)";
    f.next = "the oscillator does not run or the chip is held in reset: check the crystal, 3.3 V and RST";
    return f;
  }
  // The FIFO must be empty first, since Mem moves 25 bytes from it into the internal buffer and
  // old bytes would go in ahead of the zeros.
  bus_->write(FIFOLevelReg, FlushBuffer);
  for (std::size_t i = 0; i < InternalBufferSize; ++i) bus_->write(FIFODataReg, 0x00);
  bus_->write(CommandReg, PCD_MEM);
  // Waits for Mem to fall back to Idle before the next command replaces it. Running out of polls
  // is not an error here; a self test spoiled by it shows in the result bytes.
  for (int i = 0; i < ReadyPolls && (bus_->read(CommandReg) & CommandMask) != PCD_IDLE; ++i) sleep_us(ReadyPollUs);
  // Has to come before CalcCRC, which runs the self test instead of a plain CRC only while this
  // mode is set.
  bus_->write(AutoTestReg, SelfTestEnable);
  bus_->write(FIFODataReg, 0x00);
  bus_->write(CommandReg, PCD_CALCCRC);
  std::uint8_t level = 0;
  for (int i = 0; i < SelfTestPolls; ++i) {
    sleep_us(SelfTestPollUs);
    level = bus_->read(FIFOLevelReg) & FIFOLevelMask;
    if (level >= SelfTestBytes) break;
  }
  std::uint8_t result[SelfTestBytes] = {};
  // Limits the count to the size of result, since the masked level could exceed 64.
  const std::size_t got = level < SelfTestBytes ? level : SelfTestBytes;
  for (std::size_t i = 0; i < got; ++i) result[i] = bus_->read(FIFODataReg);
  // Done before the bytes are judged, so each way out below leaves the chip out of self test mode.
  restore_chip();

  const std::span<const std::uint8_t> bytes(result, got);
  f.data["bytes"] = hex_bytes(bytes);
  // Rows of 16 bytes with a shorter last one: 20 bytes give rows of 16 and 4.
  for (std::size_t row = 0; row < got; row += 16) f.details.push_back(hex_bytes(bytes.subspan(row, std::min<std::size_t>(16, got - row)), " "));
  if (got < SelfTestBytes) {
    f.status = Status::fail;
    f.seen = "the self test did not finish: the FIFO holds " + std::to_string(got) + " of 64 bytes";
    // An unfinished test fails for a version whose table status is ok, but is only a warning for a
    // known clone.
    f.next = known_->status == Status::ok ? "a damaged chip, or a clone behind a genuine version number"
                                          : "clones often leave the self test out; the card checks tell whether it works";
    if (known_->status != Status::ok) f.status = Status::warn;
    return f;
  }
  // Only two versions have reference bytes; a null pointer leads to the warning at the end,
  // because there is nothing to compare with.
  const std::uint8_t *reference = version_ == 0x91 ? SelfTestV1 : version_ == 0x92 ? SelfTestV2 : nullptr;
  if (reference != nullptr && std::equal(result, result + SelfTestBytes, reference)) {
    f.status = Status::ok;
    f.seen = std::string("the 64 bytes match the reference of ") + known_->meaning;
    // The rows are only of use when the bytes differ; the data entry keeps them in either case.
    f.details.clear();
    f.data["matches"] = true;
    return f;
  }
  f.data["matches"] = false;
  if (reference != nullptr) {
    // The search needs no bound of its own: the comparison above has failed, so a differing byte
    // exists before index 64.
    std::size_t first = 0;
    while (result[first] == reference[first]) ++first;
    f.status = Status::fail;
    f.seen = "self test differs: clone or damaged chip (VersionReg " + hex8(version_) + "h, first difference at byte " +
             std::to_string(first) + "; the bytes below)";
    f.data["first_difference"] = first;
    f.next = "a genuine chip gives the reference bytes: if cards are read it may still serve, else replace the module";
  } else {
    f.status = Status::warn;
    f.seen = "self test differs: clone or damaged chip (VersionReg " + hex8(version_) +
             "h has no published reference; the bytes below)";
    f.next = "expected for a clone; the field check shows whether it reads cards";
  }
  return f;
}

// Leaves the chip as after power-up: self test off, SoftReset (the programs
// set up the chip themselves when they start).
void Doctor::restore_chip() {
  // Idle stops whatever command still runs; then the self test is switched off, and the reset
  // comes last. The wait lets later code find the chip ready, but its outcome is ignored, as
  // nothing more can be done here.
  bus_->write(CommandReg, PCD_IDLE);
  bus_->write(AutoTestReg, AutoTestReset);
  bus_->write(CommandReg, PCD_RESETPHASE);
  (void)wait_ready();
}

std::string card_line(const picc::Card &c) {
  const picc::CardType type = picc::card_type(c.atqa, c.sak);
  // Sizes 4 and 7 mean one and two cascade levels; anything else is shown as three, which fits a
  // 10-byte UID.
  const int levels = c.uid_size == 4 ? 1 : c.uid_size == 7 ? 2 : 3;
  std::string s = "UID " + picc::uid_hex(c.uid_bytes()) + " (" + std::to_string(c.uid_size) + " bytes, " +
                  (levels == 1 ? std::string("cascade level 1") : "cascade levels 1-" + std::to_string(levels)) +
                  ", BCC ok), ATQA " + hex8(c.atqa[1]) + hex8(c.atqa[0]) + "h" +
                  (c.atqa_collided ? " (several cards answered)" : "") + ", SAK " + hex8(c.sak) +
                  "h: " + std::string(picc::describe(type));
  return s;
}

nlohmann::json card_json(const picc::Card &c) {
  const picc::CardType type = picc::card_type(c.atqa, c.sak);
  // The ATQA is written with its second byte first, so 44h, 00h in the array becomes "0044".
  // Hexadecimal is lower case in the data but upper case in the text lines.
  return {{"uid", picc::uid_hex(c.uid_bytes())},
          {"uid_size", c.uid_size},
          {"atqa", lower(hex8(c.atqa[1]) + hex8(c.atqa[0]))},
          {"atqa_collided", c.atqa_collided},
          {"sak", lower(hex8(c.sak))},
          {"type", std::string(picc::name(type))},
          {"description", std::string(picc::describe(type))}};
}

Finding Doctor::field_finding(picc::Pcd &pcd, std::vector<picc::Card> &cards) {
  Finding f{"field"};
  wrote_ = true;
  // Also brings the chip out of the reset state that the self test left, as the field check needs
  // the chip set up for cards.
  if (!pcd.init()) {
    f.status = Status::fail;
    f.seen = "the chip does not come out of SoftReset (CommandReg reads " + hex8(bus_->read(CommandReg)) + "h)";
    f.next = "the oscillator does not run or the chip is held in reset: check the crystal, 3.3 V and RST";
    return f;
  }
  const std::uint8_t tx = bus_->read(TxControlReg);
  f.data["tx_control"] = tx;
  // Both bits have to be set; comparing with the mask, not with zero, catches a single driver that
  // stayed off.
  if ((tx & TxRFEn) != TxRFEn) {
    f.status = Status::fail;
    f.seen = "the antenna drivers do not switch on (TxControlReg reads " + hex8(tx) + "h)";
    f.next = "over-temperature switches them off (ErrorReg TempErr); check the supply and the antenna circuit";
    return f;
  }
  picc::Card found[MaxCards];
  const picc::ScanResult r = pcd.scan(found, true);
  // Fills the caller's vector, which read_finding() receives next. The range relies on r.found not
  // exceeding MaxCards.
  cards.assign(found, found + r.found);
  f.data["cards"] = nlohmann::json::array();
  for (const auto &c : cards) f.data["cards"].push_back(card_json(c));
  f.data["damaged_answers"] = r.errors;
  if (r.found == 0) {
    f.status = Status::warn;
    // Tells a silent field from one in which a card woke but could not be read, since the two need
    // different advice.
    if (r.answered) {
      f.seen = "antenna on; a card answered WUPA, but its anticollision answers were damaged";
      f.next = "hold one card flat and still on the antenna; several cards at once, or too much receiver gain, "
               "spoil the answers";
    } else {
      f.seen = "antenna on, WUPA sent: no card answered";
      f.next = "hold a 13.56 MHz ISO/IEC 14443 type A card flat on the antenna (about 3 cm at most; 125 kHz fobs do "
               "not answer); modules that read only their own fob have under-rated antenna inductors L1/L2";
    }
    return f;
  }
  // One damaged answer is enough for a warning, although cards were found.
  f.status = r.errors ? Status::warn : Status::ok;
  if (cards.size() == 1) {
    f.seen = "antenna on, WUPA answered: " + card_line(cards[0]) + "; halted (HLTA)";
  } else {
    f.seen = "antenna on, WUPA answered: " + std::to_string(cards.size()) + " cards, each selected and halted (HLTA)";
    for (const auto &c : cards) f.details.push_back(card_line(c));
  }
  for (const auto &c : cards) {
    const std::size_t said = picc::atqa_uid_size(c.atqa);
    // With several cards answering at once the ATQA is a mix of their bits, so its size is not
    // held against the UID. For a single answer, a size of 4 announced by a card with a 7-byte UID
    // is reported.
    if (!c.atqa_collided && said != c.uid_size) {
      f.status = Status::warn;
      f.details.push_back("UID " + picc::uid_hex(c.uid_bytes()) + ": its ATQA announces a " + std::to_string(said) +
                          "-byte UID");
    }
  }
  if (r.errors) {
    f.next = std::to_string(r.errors) + " damaged answer(s) besides: hold the cards still";
  }
  return f;
}

unsigned blocks_of(picc::CardType type) {
  switch (type) {
    // Block numbers count from 0, so the last one is the returned count less one: 19 for the mini,
    // 63 for the 1K.
    case picc::CardType::mifare_classic_mini: return 20;
    case picc::CardType::mifare_classic_1k: return 64;
    default: return 256;  // 4K; the block argument of other cards is not range-checked here
  }
}

Finding Doctor::read_finding(picc::Pcd &pcd, const std::vector<picc::Card> &cards) {
  Finding f{"read"};
  // Dereferenced without a test: run() calls this check only when a block was asked for.
  const unsigned block = *opt_.read_block;
  f.data["block"] = block;
  f.data["key"] = opt_.auth_code == PICC_AUTHENT1B ? "B" : "A";
  f.data["key_from"] = opt_.key_from_command_line ? "command line" : "build";
  // Uses only the fact that the field check found something; the card to read is selected afresh
  // below and need not be the first of the list.
  if (cards.empty()) {
    f.status = Status::skip;
    f.seen = "no card to read";
    return f;
  }
  std::uint8_t atqa[2];
  picc::Card card;
  // The field check halted the cards, and a halted card ignores a plain REQA, so REQALL (WUPA) is
  // needed. Only silence ends the attempt at this point; a collided answer may still lead to a
  // successful select.
  if (pcd.request(PICC_REQALL, atqa) == picc::Result::no_answer || pcd.select(card) != picc::Result::ok) {
    f.status = Status::fail;
    f.seen = "the card did not answer again to be selected for the read";
    f.next = "hold it still on the antenna";
    return f;
  }
  const picc::CardType type = picc::card_type(atqa, card.sak);
  f.data["uid"] = picc::uid_hex(card.uid_bytes());
  const bool classic = type == picc::CardType::mifare_classic_mini || type == picc::CardType::mifare_classic_1k ||
                       type == picc::CardType::mifare_classic_4k;
  const char key_name = opt_.auth_code == PICC_AUTHENT1B ? 'B' : 'A';
  // Checked before authentication, so a wrong block number is not mistaken for a wrong key. The
  // card is halted on this way out because it has been selected.
  if (classic && block >= blocks_of(type)) {
    f.status = Status::fail;
    f.seen = "a " + std::string(picc::describe(type)) + " has blocks 0-" + std::to_string(blocks_of(type) - 1);
    f.next = "give a block of the card with --read-block";
    (void)pcd.halt();
    return f;
  }
  // Comes after request and select, and before the authentication and the read, which need the
  // time limit for memory access.
  pcd.set_timeout(picc::MemoryTimeoutUs);
  pcd.forget_timeout();  // PcdAuthState and PcdRead use the timer as they find it; reload next time
  std::uint8_t data[16] = {};
  std::string keytext;
  if (classic) {
    // The 4 UID bytes of the authentication: the last four of the UID
    // (all of a 4-byte UID; for 7- and 10-byte UIDs those of the last
    // cascade level, the usual reading of the card data sheets).
    std::uint8_t uid4[4];
    // Needs at least 4 UID bytes. For a 7-byte UID this copies bytes 3 to 6.
    std::copy(card.uid + card.uid_size - 4, card.uid + card.uid_size, uid4);
    std::uint8_t key[6];
    std::copy(opt_.key.begin(), opt_.key.end(), key);
    // Switched on just before the key goes into the FIFO and off right after the call, so the
    // Tracer hides the key bytes of this one frame.
    tracer_.masking_key = true;
    const std::uint8_t auth = PcdAuthState(opt_.auth_code, static_cast<std::uint8_t>(block), key, uid4);
    tracer_.masking_key = false;
    keytext = std::string(" with key ") + key_name + " (" + (opt_.key_from_command_line ? "given" : "the build's") + ")";
    if (auth != STATUS_OK) {
      // Makes sure that the cipher unit is off after a refusal, so that later card traffic goes
      // out in plain.
      ClearBitMask(Status2Reg, MFCrypto1On);
      f.status = Status::fail;
      f.seen = "block " + std::to_string(block) + ": the card refused key " + key_name;
      f.next = std::string("give the sector's key with --key-a HEX or --key-b HEX (12 hexadecimal digits)");
      return f;
    }
  }
  const std::uint8_t st = PcdRead(static_cast<std::uint8_t>(block), data);
  (void)pcd.halt();  // enciphered by the chip after an authentication
  // Must follow the halt: an authenticated card expects enciphered commands and would not
  // understand a plain HLTA. It also runs after a failed read, and does no harm for a card that
  // was never authenticated.
  ClearBitMask(Status2Reg, MFCrypto1On);
  if (st != STATUS_OK) {
    f.status = Status::fail;
    f.seen = "block " + std::to_string(block) + keytext + ": the card did not send the block";
    // Cards other than the Classic types are read without a key and without a range check, so the
    // likely causes differ.
    f.next = classic ? "the access bits may forbid reading this block with this key"
                     : "the page may be out of range or protected";
    return f;
  }
  std::string text;
  // Bytes outside printable ASCII become dots, so control characters from the card cannot reach
  // the terminal: 41h, 00h, 42h shows as "A.B".
  for (std::uint8_t b : data) text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  f.status = Status::ok;
  f.seen = "block " + std::to_string(block) + keytext + ": " + hex_bytes(std::span(data), " ") + "  " + text;
  f.data["data"] = lower(hex_bytes(std::span(data)));
  return f;
}

// Picks a bus, then runs node, bus, chip, selftest, field and the optional read in that order. A
// failure in one of the first three ends the run with the rest skipped; a failed self test does
// not, since such a chip may still read cards.
Report Doctor::run() {
  std::vector<Candidate> candidates;
  named_ = opt_.bus.has_value();
  report_.probed = !named_;
  if (named_) {
    const std::string path = opt_.device.value_or(devbus::default_device(*opt_.bus));
    candidates.push_back(open_candidate(*opt_.bus, path));
  } else {
    // Probe: open each bus and read VersionReg once; nothing is written.
    for (BusKind k : {BusKind::spi, BusKind::i2c, BusKind::chardev}) {
      Candidate c = open_candidate(k, devbus::default_device(k));
      std::string what = std::string(devbus::name(k)) + " " + c.path + ": ";
      if (c.bus) {
        // Probe accesses go to a list of their own, since no finding exists yet.
        tracer_.sink = opt_.verbose ? &report_.probe_accesses : nullptr;
        tracer_.prefix = std::string(devbus::name(k)) + " ";
        // Set before the read, so the very first access is recorded. The observer keeps a pointer
        // to this Doctor, which must outlive the bus.
        c.bus->set_observer([this](const devbus::Access &a) { tracer_(a); });
        try {
          c.version = c.bus->read(VersionReg);
          what += "VersionReg " + hex8(*c.version) + "h";
        } catch (const devbus::Error &e) {
          what += e.operation() + ": " + std::strerror(e.error_number());
        }
      } else {
        // Relies on open_candidate() having stored an error whenever it leaves the bus null.
        what += c.error->operation() + ": " + std::strerror(c.error->error_number());
      }
      report_.probe += (report_.probe.empty() ? "" : "; ") + what;
      // Worked out before the move below, which empties c.
      const bool known = c.version && known_version(*c.version) != nullptr;
      candidates.push_back(std::move(c));
      if (known) break;  // the first bus with a known chip
    }
  }
  // The bus to examine: a known chip, else one that read something, else one
  // that opened, else the first.
  Candidate *chosen = nullptr;
  // Pointers into the vector are taken only now, after the last push_back, since growing it would
  // move the elements. Each loop leaves an earlier choice alone, so the first match of the best
  // kind wins: with SPI reading FFh and I2C 92h, I2C is chosen.
  for (auto &c : candidates)
    if (!chosen && c.version && known_version(*c.version)) chosen = &c;
  for (auto &c : candidates)
    if (!chosen && c.version) chosen = &c;
  // An error after "open" still counts as an opened node, so that bus is examined and its setup
  // error shown.
  for (auto &c : candidates)
    if (!chosen && (c.bus || (c.error && c.error->operation() != "open"))) chosen = &c;
  if (!chosen) {
    chosen = &candidates.front();
    // More than one candidate exists only after probing. A single named bus goes on instead, so
    // that its node check can explain why it does not open.
    if (candidates.size() > 1) {
      // No node opened: one line for all of them.
      Finding f{"node", Status::fail};
      for (auto &c : candidates) {
        // Each error is set here: had any candidate got past opening, the loops above would have
        // chosen it.
        f.details.push_back(std::string(c.error->what()) + "; try: " + (c.error->error_number() == ENOENT ? enable_hint(c.kind) : "see --bus " + std::string(devbus::name(c.kind))));
      }
      f.seen = "no reader node opens (tried spi, i2c and chardev)";
      f.next = "name the bus and node with --bus and --device; the lines below say what each bus lacks";
      f.data["tried"] = nlohmann::json::array();
      for (auto &c : candidates) f.data["tried"].push_back({{"bus", devbus::name(c.kind)}, {"path", c.path}, {"errno", c.error->error_number()}, {"error", c.error->what()}});
      report_.findings.push_back(std::move(f));
      skip_rest("no bus to check");
      return report_;
    }
  }
  // Ends the recording into the probe list; the bus prefix is dropped because from here on there
  // is only one bus.
  tracer_.sink = nullptr;
  tracer_.prefix.clear();
  report_.bus = devbus::name(chosen->kind);
  report_.device = chosen->path;

  // Added directly rather than through step(), as this check makes no register access.
  report_.findings.push_back(node_finding(chosen->kind, chosen->path, chosen->error ? &*chosen->error : nullptr));
  if (report_.findings.back().status == Status::fail) {
    skip_rest("the node does not open");
    return report_;
  }
  // Without a bus, opening failed after the node had opened; the bus check below reports that
  // error and the run ends there.
  if (chosen->bus) {
    bus_ = chosen->bus.get();
    // A named bus has not been through the probe and has no observer yet.
    bus_->set_observer([this](const devbus::Access &a) { tracer_(a); });
  }
  std::optional<devbus::Binding> binding;
  // Pcd, PcdRead and ClearBitMask are given no bus, so the binding has to stand before they are
  // used. Declared after candidates, it is destroyed before the bus it refers to.
  if (bus_) binding.emplace(*bus_);
  // Names the running check for the handler below, so it has to change before each step().
  const char *stage = "bus";
  try {
    step("bus", [&] { return bus_finding(*chosen); });
    if (report_.findings.back().status == Status::fail) {
      skip_rest("the bus does not work");
      return report_;
    }
    stage = "chip";
    step("chip", [&] { return chip_finding(); });
    // The checks that follow dereference known_ and write to the chip, so they may start only when
    // a known version has answered.
    if (report_.findings.back().status == Status::fail || known_ == nullptr) {
      skip_rest("no MFRC522 of a version this doctor knows answered (see chip)");
      return report_;
    }
    stage = "selftest";
    step("selftest", [&] { return selftest_finding(); });
    stage = "field";
    // Shared by the field and read checks, so the read goes on with the set-up chip and the cards
    // just found.
    picc::Pcd pcd;
    std::vector<picc::Card> cards;
    step("field", [&] { return field_finding(pcd, cards); });
    if (opt_.read_block) {
      stage = "read";
      step("read", [&] { return read_finding(pcd, cards); });
    }
    // Runs once after the last check, not between field and read, because a reset would undo the
    // setup the read depends on.
    if (wrote_) restore_chip();  // its accesses show under the last check
  } catch (const devbus::Error &e) {
    // An access failed in the middle of a check: that check fails.
    Finding &cur = report_.findings.back();
    // Moved out first, since the assignment that follows would otherwise wipe the accesses that
    // led up to the failure.
    const auto accesses = std::move(cur.accesses);
    cur = Finding{stage, Status::fail, e.what(), "the bus stopped working during this check: check the wiring and dmesg"};
    cur.accesses = accesses;
    cur.data["errno"] = e.error_number();
    cur.data["operation"] = e.operation();
    try {
      // The sink still points at this finding's accesses, which is why it is cleared only
      // afterwards. A second bus error is caught, so the report is still returned.
      if (wrote_) restore_chip();  // its accesses show under the failed check
    } catch (const devbus::Error &) {
      // the bus is gone; nothing more to restore
    }
    tracer_.sink = nullptr;  // skip_rest adds findings: the vector may move
    skip_rest("the bus stopped working");
  }
  return report_;
}

}  // namespace

const char *status_text(Status s) {
  switch (s) {
    case Status::ok: return "ok";
    case Status::warn: return "warn";
    case Status::fail: return "FAIL";
    case Status::skip: return "skip";
  }
  return "?";
}

// Warnings and skipped checks do not count as failure.
bool Report::failed() const {
  for (const auto &f : findings)
    if (f.status == Status::fail) return true;
  return false;
}

Options default_options() {
  Options o;
  o.i2c_address = devbus::default_i2c_address();
  o.spi_speed_hz = devbus::default_spi_settings().speed_hz;
  o.auth_code = RFID_AUTH_MODE;
  // o.key must have room for as many bytes as RFID_KEY holds.
  std::copy(std::begin(RFID_KEY), std::end(RFID_KEY), o.key.begin());
  return o;
}

// The Doctor lives only for this call, so holding the options by reference is enough.
Report run(const Options &options) { return Doctor(options).run(); }

}  // namespace doctor
