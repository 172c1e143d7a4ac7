// rc522_bus_read/rc522_bus_write for programs that choose their bus at run
// time: the driver's register accesses go to this thread's bound Bus.
//
// Kept in one file with Binding, so that a program that binds a bus always
// pulls these two definitions from the static library.
#include <stdexcept>

#include "rc522_bus.h"
#include "devbus.h"

namespace devbus {
namespace {
thread_local Bus *current = nullptr;

Bus &bound_or_throw() {
  if (current == nullptr) throw std::logic_error("rc522 register access without a bus (no devbus::Binding)");
  return *current;
}
}  // namespace

Binding::Binding(Bus &bus) : previous_(current) { current = &bus; }
Binding::~Binding() { current = previous_; }

Bus *bound() { return current; }

}  // namespace devbus

std::uint8_t rc522_bus_read(std::uint8_t reg) { return devbus::bound_or_throw().read(reg); }

void rc522_bus_write(std::uint8_t reg, std::uint8_t value) { devbus::bound_or_throw().write(reg, value); }
