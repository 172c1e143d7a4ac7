// The card protocol on the emulated desk, through the real device paths:
// run under rc522-sim with the bus as argument, it prints what it found.
//
//   scan N UID...          a scan of the field: the cards found, each halted
//   again N UID...         a second scan: halted cards wake up to WUPA
//   reqa RESULT            REQA right after: a halted card stays silent
//   deferred N UID...      a scan leaving the last card selected, its HLTA
//                          sent without waiting (send_halt), then at once a
//                          scan: the HLTA is not cut off, every card is found
//   idle-wupa ACCESSES     register accesses of one WUPA without an answer
//                          (printed only when nothing answered)
//   idle-again ACCESSES    the same for the WUPA after it, which restarts
//                          the Transceive that timed out (printed only when
//                          nothing answered it either; "restart given up"
//                          when the chip showed it does not restart)
#include <cstdio>
#include <memory>
#include <string>

#include "picc.h"
#include "devbus.h"

namespace {

std::unique_ptr<devbus::Bus> open_bus(const std::string &name) {
  using devbus::BusKind;
  if (name == "spi")
    return std::make_unique<devbus::SpiBus>(devbus::default_device(BusKind::spi), devbus::default_spi_settings());
  if (name == "i2c")
    return std::make_unique<devbus::I2cBus>(devbus::default_device(BusKind::i2c), devbus::default_i2c_address());
  return std::make_unique<devbus::ChardevBus>(devbus::default_device(BusKind::chardev));
}

void print_scan(const char *label, const picc::Card *cards, const picc::ScanResult &r) {
  std::printf("%s %zu", label, r.found);
  for (std::size_t i = 0; i < r.found; ++i) {
    std::printf(" ");
    for (auto b : cards[i].uid_bytes()) std::printf("%02x", b);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: picc_sim_client spi|i2c|chardev\n");
    return 2;
  }
  try {
    const auto bus = open_bus(argv[1]);
    unsigned accesses = 0;
    bus->set_observer([&](const devbus::Access &) { ++accesses; });
    devbus::Binding binding(*bus);
    picc::Pcd pcd;
    if (!pcd.init()) {
      std::printf("init failed\n");
      return 1;
    }
    picc::Card cards[8];
    accesses = 0;
    const picc::ScanResult first = pcd.scan(cards);
    const unsigned scan_accesses = accesses;
    print_scan("scan", cards, first);
    accesses = 0;
    const picc::ScanResult second = pcd.scan(cards);
    const unsigned again_accesses = accesses;
    print_scan("again", cards, second);
    std::uint8_t atqa[2];
    std::printf("reqa %s\n", std::string(picc::name(pcd.request(PICC_REQIDL, atqa))).c_str());
    if (pcd.scan_leaving_last(cards).found > 0) pcd.send_halt();
    print_scan("deferred", cards, pcd.scan(cards));
    if (!first.answered) std::printf("idle-wupa %u\n", scan_accesses);
    if (!first.answered && !second.answered && !second.chip_fault)
      std::printf("idle-again %u%s\n", again_accesses, pcd.restarts_transceive() ? "" : " (restart given up)");
  } catch (const devbus::Error &e) {
    std::printf("bus: %s\n", e.what());
    return 1;
  }
  return 0;
}
