// The driver's bus over each transport (transport/*_rc522.cpp): one call of
// the transport's read or write function per register access, and a read
// result wider than 8 bits (the int of i2c_read) reduced to its low byte.
// Built once per provider (BUS_SPI, BUS_I2C, BUS_DEV) with this file playing
// the transport's functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "rc522_bus.h"

#if defined(BUS_SPI)
#include "spi.h"
#elif defined(BUS_I2C)
#include "i2c-bus.h"
#elif defined(BUS_DEV)
#include "i2c.h"
#else
#error "define BUS_SPI, BUS_I2C or BUS_DEV"
#endif

namespace {

struct Call {
  char op;
  std::uint8_t reg;
  std::uint8_t value;
  bool operator==(const Call &) const = default;
};
std::vector<Call> calls;
int next_read = 0;  // what the transport's read function returns next

}  // namespace

#if defined(BUS_SPI)
std::uint8_t spi_read(std::uint8_t reg) {
  calls.push_back({'R', reg, 0});
  return static_cast<std::uint8_t>(next_read);
}
void spi_write(std::uint8_t reg, std::uint8_t value) { calls.push_back({'W', reg, value}); }
#else
int i2c_read(std::uint8_t reg) {
  calls.push_back({'R', reg, 0});
  return next_read;
}
#if defined(BUS_I2C)
int i2c_write(std::uint8_t reg, std::uint8_t value) {
  calls.push_back({'W', reg, value});
  return -4;  // a failed write: the provider does not look at it
}
#else
void i2c_write(std::uint8_t reg, std::uint8_t value) { calls.push_back({'W', reg, value}); }
#endif
#endif

// The suites' names say which provider they run over.
#if defined(BUS_SPI)
#define PROVIDER_READ SpiBusProviderRead
#define PROVIDER_WRITE SpiBusProviderWrite
#elif defined(BUS_I2C)
#define PROVIDER_READ I2cBusProviderRead
#define PROVIDER_WRITE I2cBusProviderWrite
#else
#define PROVIDER_READ DevBusProviderRead
#define PROVIDER_WRITE DevBusProviderWrite
#endif

namespace {

struct ReadCase {
  int transport_result;
  std::uint8_t value;
};

void PrintTo(const ReadCase &c, std::ostream *os) {
  *os << "i2c_read/spi_read gives 0x" << std::hex << c.transport_result << ", register 0x" << int(c.value);
}

// "Result0x12392Gives0x92"
std::string ReadCaseName(const testing::TestParamInfo<ReadCase> &info) {
  char name[48];
  std::snprintf(name, sizeof name, "Result0x%xGives0x%x", static_cast<unsigned>(info.param.transport_result),
                static_cast<unsigned>(info.param.value));
  return name;
}

class PROVIDER_READ : public testing::TestWithParam<ReadCase> {
 protected:
  void SetUp() override { calls.clear(); }
};

TEST_P(PROVIDER_READ, IsOneTransportReadAndKeepsTheLowByte) {
  next_read = GetParam().transport_result;
  EXPECT_EQ(rc522_bus_read(0x37), GetParam().value);
  EXPECT_EQ(calls, (std::vector<Call>{{'R', 0x37, 0}}));
}

#if defined(BUS_SPI)
INSTANTIATE_TEST_SUITE_P(Values, PROVIDER_READ,
                         testing::Values(ReadCase{0x92, 0x92}, ReadCase{0x00, 0x00}, ReadCase{0xFF, 0xFF}),
                         ReadCaseName);
#else
// i2c_read's result is an int: bits above the low byte never reach the driver.
INSTANTIATE_TEST_SUITE_P(Values, PROVIDER_READ,
                         testing::Values(ReadCase{0x92, 0x92}, ReadCase{0xFE, 0xFE}, ReadCase{0x100, 0x00},
                                         ReadCase{0x7F00, 0x00}, ReadCase{0x12392, 0x92}, ReadCase{~0xFF | 0x91, 0x91},
                                         ReadCase{-1, 0xFF}),
                         ReadCaseName);
#endif

TEST(PROVIDER_WRITE, IsOneTransportWriteOfRegisterAndValue) {
  calls.clear();
  rc522_bus_write(0x01, 0x0F);
  rc522_bus_write(0x09, 0x00);
  EXPECT_EQ(calls, (std::vector<Call>{{'W', 0x01, 0x0F}, {'W', 0x09, 0x00}}));
}

}  // namespace
