// The emulator's NDEF-formatted tags (tests/data/ndef) read by this library
// from their dump files, page by page and block by block as the readers ask.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "case_names.h"
#include "ndef_json.h"
#include "ndef_reader.h"

namespace {

namespace t2 = ndef::type2;
namespace mc = ndef::classic;

// A function that returns a value cannot use ASSERT. A missing file is reported by name here, and
// then the parser throws on the empty stream.
nlohmann::json load(const std::string &name) {
  std::ifstream in(std::string(NDEF_FIXTURE_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  return nlohmann::json::parse(in);
}

// Turns the dump's decimal string keys into numbers and its hex values into bytes. A dump without
// the asked-for section throws.
std::map<unsigned, ndef::Bytes> units(const nlohmann::json &dump, const char *key) {
  std::map<unsigned, ndef::Bytes> out;
  for (const auto &[k, v] : dump.at(key).items())
    out[static_cast<unsigned>(std::stoul(k))] = ndef::parse_hex(v.get<std::string>());
  return out;
}

struct Fixture {
  const char *name;
  const char *file;
  std::size_t user_memory;  // Type 2; 0 for a MIFARE Classic 1K
  const char *json;
};

class NdefFixture : public testing::TestWithParam<Fixture> {};

// The two lambdas play the tag from the dump's map, so the library's read path runs as with a real
// reader. A user memory above 0 picks the Type 2 path.
TEST_P(NdefFixture, ReadsAsItsRecords) {
  const Fixture &f = GetParam();
  const nlohmann::json dump = load(f.file);
  std::optional<ndef::Message> message;
  if (f.user_memory > 0) {
    const auto pages = units(dump, "pages");
    const t2::Content c = t2::read_tag(
        [&](std::uint8_t page) {
          // One read returns four pages. A page that the dump lacks stays zero, and page + i is
          // computed wider than a byte, so it does not wrap at 255.
          std::array<std::uint8_t, 16> out{};
          for (unsigned i = 0; i < 4; ++i) {
            const auto it = pages.find(page + i);
            if (it != pages.end()) std::copy_n(it->second.begin(), 4, out.begin() + 4 * i);
          }
          return out;
        },
        f.user_memory);
    message = c.message;
  } else {
    const auto blocks = units(dump, "blocks");
    const mc::Content c = mc::read_card(
        [&](std::uint8_t block, const mc::Key &key) {
          const ndef::Bytes &trailer = blocks.at(mc::trailer_block(mc::sector_of(block)));
          // A trailer starts with key A. Comparing it with the offered key stands in for the
          // authentication, so a wrong key ends the read before data is returned.
          if (!std::equal(key.begin(), key.end(), trailer.begin())) throw std::runtime_error("authentication failed");
          mc::Block out{};
          std::copy_n(blocks.at(block).begin(), 16, out.begin());
          return out;
        },
        mc::CardSize::classic_1k);
    message = c.message;
  }
  // A tag can be read without error and still hold no message, so this must stop the test before
  // the value is used.
  ASSERT_TRUE(message.has_value());
  // The texts are compared, so the order of the keys counts as well: tnf and type come before lang
  // and text.
  EXPECT_EQ(ndef::to_json(*message).dump(), f.json);
}

// The user memory has to fit the chip of the dump: 504 bytes for an NTAG215, 144 for an NTAG213.
// Neighbouring raw strings join into one, which is how the long row is split.
INSTANTIATE_TEST_SUITE_P(
    Files, NdefFixture,
    testing::Values(Fixture{"ntag215_uri", "ntag215-uri-example.json", 504,
                            R"({"records":[{"tnf":1,"type":"U","uri":"https://example.com"}]})"},
                    Fixture{"ntag213_text", "ntag213-text-hello.json", 144,
                            R"({"records":[{"tnf":1,"type":"T","lang":"en","text":"hello"}]})"},
                    Fixture{"home_assistant", "ntag215-home-assistant.json", 504,
                            R"({"records":[{"tnf":1,"type":"U",)"
                            R"("uri":"https://www.home-assistant.io/tag/5f0ba733-172f-430d-a7f8-e4ad940c88d7"},)"
                            R"({"tnf":4,"type":"android.com:pkg","package":"io.homeassistant.companion.android"}]})"},
                    Fixture{"classic_1k_uri", "classic-1k-ndef-uri.json", 0,
                            R"({"records":[{"tnf":1,"type":"U","uri":"https://example.com"}]})"}),
    ReadableName());

TEST(NdefFixture, TransportClassicHasNoMadForThePublicKey) {
  const auto blocks = units(load("classic-1k-transport.json"), "blocks");
  // The card still has its transport keys, so the first key offered for the directory does not
  // match. The lambda's exception must come out of read_card and not be turned into an empty
  // result.
  EXPECT_THROW(mc::read_card(
                   [&](std::uint8_t block, const mc::Key &key) {
                     const ndef::Bytes &trailer = blocks.at(mc::trailer_block(mc::sector_of(block)));
                     if (!std::equal(key.begin(), key.end(), trailer.begin()))
                       throw std::runtime_error("authentication failed");
                     // Only the key check matters here; a match would give a zeroed block in place
                     // of the dump's data.
                     return mc::Block{};
                   },
                   mc::CardSize::classic_1k),
               std::runtime_error);
}

}  // namespace
