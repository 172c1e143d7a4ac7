// The record codec: the worked byte examples, round trips of every kind,
// chunks, and a table of malformed messages each refused at its offset.
#include <gtest/gtest.h>

#include <string>

#include "bytes.h"
#include "case_names.h"
#include "ndef_json.h"
#include "ndef.h"
#include "ndef_tlv.h"

namespace {

using ndef::Bytes;
using ndef::Message;

// Holds each NDEF message as literal bytes and checks that the library agrees with them in both
// directions. Tables of cases feed parameterized tests: records are built, encoded, parsed and
// then shown as JSON or text, and the JSON is turned back into a message whose bytes must match.
// Separate tests cover TLV wrapping, URI prefixes, text encodings, chunked records and the summary
// helpers. The refusal tests work the other way round, pinning the error's kind, field and byte
// offset, so a change in the order of the parser's checks can show up here as a changed offset.
const Bytes uri_example = B("d1 01 0c 55 04 65 78 61 6d 70 6c 65 2e 63 6f 6d");
// D1h is MB, ME, SR and TNF 1 in one byte; then come type length 1, payload length 8 and the type
// T. The 8 payload bytes are the status byte 02 (UTF-8, two-letter language), "en" and the five
// letters of "hello".
const Bytes text_example = B("d1 01 08 54 02 65 6e 68 65 6c 6c 6f");
// The payload of a Smart Poster is itself a message, with its own MB and ME flags: the URI record
// takes 16 bytes and the title record 14, which gives the outer length 1Eh = 30.
const Bytes poster_example =
    B("d1 02 1e 53 70 | 91 01 0c 55 04 65 78 61 6d 70 6c 65 2e 63 6f 6d | 51 01 0a 54 02 65 6e 45 78 61 6d 70 6c 65");
// Two records share one message, so 91h carries MB without ME and 54h carries ME without MB. The
// second has TNF 4, a 15-byte type and a 15-byte package name as its payload.
const Bytes uri_aar_example =
    B("91 01 0c 55 04 65 78 61 6d 70 6c 65 2e 63 6f 6d 54 0f 0f 61 6e 64 72 6f 69 64 2e 63 6f 6d 3a 70 6b 67 63 6f 6d "
      "2e 65 78 61 6d 70 6c 65 2e 61 70 70");
// Each attribute is a 2-byte type, a 2-byte big-endian length and a value. The outer credential
// 100Eh has length 2Fh = 47, the sum of its six inner attributes: 5 + 8 + 6 + 6 + 12 + 10.
const Bytes wifi_payload =
    B("10 0e 00 2f 10 26 00 01 01 10 45 00 04 53 53 49 44 10 03 00 02 00 22 10 0f 00 02 00 08 10 27 00 08 70 61 73 73 "
      "77 6f 72 64 10 20 00 06 ff ff ff ff ff ff");
// The header gives a 23-byte type (17h) and a 51-byte payload (33h), which is the 4-byte
// credential header plus 47. This constant reads wifi_payload while it is initialized, so it has
// to stay below it.
const Bytes wifi_example =
    cat(B("d2 17 33 61 70 70 6c 69 63 61 74 69 6f 6e 2f 76 6e 64 2e 77 66 61 2e 77 73 63"), wifi_payload);

// The worked examples: the bytes of each message, how this library builds
// the same message, and what its JSON form says.
struct Worked {
  const char *name;
  Bytes bytes;
  Message built;
  // Compared as exact text, so it must be compact and have its members in the order to_json writes
  // them.
  const char *json;
};

// Sets four fields, yet the expected bytes hold six attributes: 1026h and 1020h (six FFh bytes)
// are filled in without the caller naming them.
ndef::WifiCredential example_wifi() {
  ndef::WifiCredential c;
  c.ssid = "SSID";
  c.auth = ndef::wifi_auth::wpa_wpa2_personal;
  c.encryption = ndef::wifi_encryption::aes;
  c.key = "password";
  return c;
}

// Each row ties three forms of one message together, so a change to a row's bytes needs the same
// change in its built message and its JSON.
std::vector<Worked> worked_examples() {
  ndef::SmartPoster sp;
  sp.uri = "https://example.com";
  sp.titles.push_back({"en", "Example", false});
  return {
      {"uri",
       uri_example,
       {ndef::make_uri("https://example.com")},
       R"({"records":[{"tnf":1,"type":"U","uri":"https://example.com"}]})"},
      {"text",
       text_example,
       {ndef::make_text("hello", "en")},
       R"({"records":[{"tnf":1,"type":"T","lang":"en","text":"hello"}]})"},
      {"smart_poster",
       poster_example,
       {ndef::make_smart_poster(sp)},
       R"({"records":[{"tnf":1,"type":"Sp","uri":"https://example.com","titles":[{"lang":"en","text":"Example"}]}]})"},
      {"uri_and_aar",
       uri_aar_example,
       {ndef::make_uri("https://example.com"), ndef::make_android_app("com.example.app")},
       R"({"records":[{"tnf":1,"type":"U","uri":"https://example.com"},)"
       R"({"tnf":4,"type":"android.com:pkg","package":"com.example.app"}]})"},
      {"wifi",
       wifi_example,
       {ndef::make_wifi(example_wifi())},
       R"({"records":[{"tnf":2,"type":"application/vnd.wfa.wsc","ssid":"SSID","auth":"wpa/wpa2-personal",)"
       R"("encryption":"aes","key":"password"}]})"},
      {"empty_record", B("d0 00 00"), {ndef::make_empty()}, R"({"records":[{"tnf":0,"type":""}]})"},
  };
}

class WorkedExample : public testing::TestWithParam<Worked> {};

TEST_P(WorkedExample, EncodesToTheExampleBytes) {
  // Both sides go through to_hex so that a mismatch prints as readable hex.
  EXPECT_EQ(ndef::to_hex(ndef::encode_message(GetParam().built)), ndef::to_hex(GetParam().bytes));
}

TEST_P(WorkedExample, ParsesToItsJsonForm) {
  EXPECT_EQ(ndef::to_json(ndef::parse_message(GetParam().bytes)).dump(), GetParam().json);
}

TEST_P(WorkedExample, JsonFormBuildsTheSameBytes) {
  // nlohmann::json sorts object keys by default, so the members reach message_from_json in another
  // order than the row shows; the builder has to look them up by name.
  const auto j = nlohmann::json::parse(GetParam().json);
  EXPECT_EQ(ndef::to_hex(ndef::encode_message(ndef::message_from_json(j))), ndef::to_hex(GetParam().bytes));
}

INSTANTIATE_TEST_SUITE_P(Examples, WorkedExample, testing::ValuesIn(worked_examples()), ReadableName());

TEST(Json, IssueExampleIsPrintedExactly) {
  // The media record has no decoded form in JSON, so its payload appears as hex, while the URI and
  // text records show their decoded fields instead of a payload.
  const Message m{ndef::make_uri("https://example.com"), ndef::make_text("hello", "en"),
                  ndef::make_mime("text/plain", ascii("hello"))};
  EXPECT_EQ(ndef::to_json(ndef::parse_message(ndef::encode_message(m))).dump(),
            R"({"records":[{"tnf":1,"type":"U","uri":"https://example.com"},)"
            R"({"tnf":1,"type":"T","lang":"en","text":"hello"},)"
            R"({"tnf":2,"type":"text/plain","payload":"68656c6c6f"}]})");
}

TEST(Json, IdIsShownWhenPresent) {
  ndef::Record r = ndef::make_mime("text/plain", ascii("x"));
  // The ID is set by hand after building. JSON shows it as a string, while the payload "x" next to
  // it stays hex, 78.
  r.id = ascii("urn:x");
  const auto j = ndef::to_json(ndef::parse_message(ndef::encode_message({r})));
  EXPECT_EQ(j["records"][0]["id"], "urn:x");
  EXPECT_EQ(j["records"][0]["payload"], "78");
}

TEST(TlvExamples, ElephantTextInsideItsTlv) {
  // 03 is the NDEF TLV and 0Fh its length: 4 bytes of record header and type plus an 11-byte
  // payload (status byte, "en", eight letters). FE ends the area. The 16 is the address of the
  // first byte, used for error offsets.
  const auto m = ndef::read_message(B("03 0f d1 01 0b 54 02 65 6e 65 6c 65 70 68 61 6e 74 fe"), 16);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 1u);
  const ndef::Text t = ndef::decode_text((*m)[0]);
  EXPECT_EQ(t.lang, "en");
  EXPECT_EQ(t.text, "elephant");
}

TEST(TlvExamples, ThreeHundredByteMessageTakesTheLongLength) {
  // 300 is 012Ch, so the length takes three bytes, FF 01 2C. The size is 1 type byte + 3 length
  // bytes + 300 = 304; no terminator is included.
  const Bytes tlv = ndef::ndef_tlv(Bytes(300, 0xAB));
  ASSERT_EQ(tlv.size(), 304u);
  EXPECT_EQ(ndef::to_hex(ndef::ByteView(tlv).first(4)), "03ff012c");
  EXPECT_EQ(ndef::ndef_tlv(Bytes(254, 0))[1], 0xFE);  // the longest 1-byte length
  // FFh as the first length byte announces the long form, so 255 cannot be written in one byte: 1
  // + 3 + 255 = 259.
  EXPECT_EQ(ndef::ndef_tlv(Bytes(255, 0)).size(), 259u);
  // FFFFh is refused as a 3-byte length too, so a value of 65535 bytes cannot be wrapped.
  EXPECT_THROW(ndef::ndef_tlv(Bytes(0xFFFF, 0)), ndef::Error);
}

TEST(TlvExamples, AdafruitClassicStreamWithLeadingNulls) {
  const Bytes stream = B("00 00 03 11 d1 01 0d 55 01 61 64 61 66 72 75 69 | 74 2e 63 6f 6d fe 00 00");
  const auto m = ndef::read_message(stream, 0, ndef::Dialect::classic);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(ndef::decode_uri((*m)[0]), "http://www.adafruit.com");
}

// ---- round trips -----------------------------------------------------------

struct Kind {
  const char *name;
  ndef::Record record;
};

// The order of the rows matters: DecodedFieldsOfTheFullSmartPosterAndWifi takes the poster from
// index 5 and the Wi-Fi record from index 6. Add new kinds at the end, or adjust those indices.
std::vector<Kind> every_kind() {
  ndef::SmartPoster sp;
  sp.uri = "tel:+441234567";
  sp.titles = {{"en", "Call us", false}, {"de-DE", "Ruf an, grüße", false}};
  sp.action = ndef::Action::save;
  // 70000 does not fit in 16 bits, so a size cut to two bytes would be noticed.
  sp.size = 70000;
  sp.mime_type = "text/html";
  // An image record is neither URI, title, action, size nor type, so it has to survive in the
  // poster's list of other records.
  sp.other.push_back(ndef::make_mime("image/png", B("89 50 4e 47")));
  ndef::WifiCredential w;
  w.ssid = "Home net";
  w.auth = ndef::wifi_auth::wpa2_personal;
  w.encryption = ndef::wifi_encryption::aes;
  w.key = "correct horse";
  ndef::Record with_id = ndef::make_text("id'd", "en");
  with_id.id = ascii("#1");
  // With this TNF the URI sits in the type field and the payload is free data, so it is built by
  // hand rather than with make_uri.
  ndef::Record absolute;
  absolute.tnf = ndef::Tnf::absolute_uri;
  absolute.type = ascii("https://example.com/schema");
  absolute.payload = B("01 02");
  // The type stays empty here because TNF unknown does not allow one; the malformed table has the
  // same case with a type and expects a refusal.
  ndef::Record unknown;
  unknown.tnf = ndef::Tnf::unknown;
  unknown.payload = B("ff 00");
  return {
      {"uri_https", ndef::make_uri("https://example.com/a?b=c")},
      {"uri_no_prefix", ndef::make_uri("geo:51.5,-0.1")},
      {"text_utf8", ndef::make_text("Grüße, 世界", "de")},
      {"text_long_lang", ndef::make_text("x", "en-US")},
      {"text_long_record", ndef::make_text(std::string(300, 'a'), "en")},
      {"smart_poster_full", ndef::make_smart_poster(sp)},
      {"wifi", ndef::make_wifi(w)},
      {"mime", ndef::make_mime("application/json", ascii("{\"a\":1}"))},
      {"external", ndef::make_external("example.com:thing", B("00 01 02"))},
      {"android_app", ndef::make_android_app("io.homeassistant.companion.android")},
      {"absolute_uri", absolute},
      {"unknown", unknown},
      {"empty", ndef::make_empty()},
      {"with_id", with_id},
  };
}

class RoundTrip : public testing::TestWithParam<Kind> {};

TEST_P(RoundTrip, BytesParseBackToTheSameRecord) {
  const ndef::Record &r = GetParam().record;
  const Bytes bytes = ndef::encode_message({r});
  const Message back = ndef::parse_message(bytes);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].tnf, r.tnf);
  EXPECT_EQ(back[0].type, r.type);
  EXPECT_EQ(back[0].id, r.id);
  EXPECT_EQ(back[0].payload, r.payload);
  // The short-record flag must follow the payload size. The 300-letter text has 1 + 2 + 300 = 303
  // payload bytes, so its header must have SR clear and a 4-byte length; a payload of 255 still
  // takes the short form.
  EXPECT_EQ(bytes[0] & ndef::header_sr, r.payload.size() <= 255 ? ndef::header_sr : 0);
}

TEST_P(RoundTrip, JsonFormBuildsTheSameBytes) {
  const Bytes bytes = ndef::encode_message({GetParam().record});
  // The JSON is made from the parsed bytes, not from the built record, so this covers the path of
  // a message read from a tag and written again. Comparing bytes also catches fields that JSON
  // would drop.
  const auto j = ndef::to_json(ndef::parse_message(bytes));
  EXPECT_EQ(ndef::to_hex(ndef::encode_message(ndef::message_from_json(j))), ndef::to_hex(bytes)) << j.dump();
}

TEST_P(RoundTrip, TextFormDescribesTheRecord) {
  const std::string text = ndef::to_text(ndef::parse_message(ndef::encode_message({GetParam().record})));
  // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
  // test. Together with the count below it holds each record to one numbered line, whatever its
  // contents.
  EXPECT_EQ(text.rfind("1: ", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RoundTrip, testing::ValuesIn(every_kind()), ReadableName());

TEST(Kinds, DecodedFieldsOfTheFullSmartPosterAndWifi) {
  const auto kinds = every_kind();
  // The poster goes through encoding and parsing before it is decoded, whereas the Wi-Fi record
  // below is decoded straight from the built one, so the decoders accept both sources.
  const ndef::SmartPoster sp =
      ndef::decode_smart_poster(ndef::parse_message(ndef::encode_message({kinds[5].record}))[0]);
  EXPECT_EQ(sp.uri, "tel:+441234567");
  ASSERT_EQ(sp.titles.size(), 2u);
  EXPECT_EQ(sp.titles[1].lang, "de-DE");
  EXPECT_EQ(sp.titles[1].text, "Ruf an, grüße");
  EXPECT_EQ(sp.action, ndef::Action::save);
  EXPECT_EQ(sp.size, 70000u);
  EXPECT_EQ(sp.mime_type, "text/html");
  ASSERT_EQ(sp.other.size(), 1u);
  EXPECT_EQ(sp.other[0].type_string(), "image/png");
  const ndef::WifiCredential w = ndef::decode_wifi(kinds[6].record);
  EXPECT_EQ(w.ssid, "Home net");
  EXPECT_EQ(w.key, "correct horse");
  EXPECT_EQ(w.auth, ndef::wifi_auth::wpa2_personal);
  EXPECT_EQ(w.encryption, ndef::wifi_encryption::aes);
}

TEST(Uri, EveryPrefixOfTheTableIsUsedAndReadBack) {
  const auto prefixes = ndef::uri_prefixes();
  // 24h = 36 entries, codes 00h to 23h. The assertion comes first because the loop and the two
  // lookups at the end index into the table.
  ASSERT_EQ(prefixes.size(), 0x24u);
  // Starts at 1 because code 0 means that no prefix is abbreviated.
  for (std::size_t code = 1; code < prefixes.size(); ++code) {
    const std::string uri = std::string(prefixes[code]) + "rest";
    const ndef::Record r = ndef::make_uri(uri);
    EXPECT_EQ(r.payload[0], code) << uri;  // the longest match: urn:epc:id: is 1Eh, not urn: (13h)
    EXPECT_EQ(ndef::decode_uri(r), uri);
  }
  // The loop checks the table against itself and would pass with two entries swapped; these fixed
  // positions tie the codes to the real prefixes.
  EXPECT_EQ(prefixes[0x09], "ftps://");
  EXPECT_EQ(prefixes[0x23], "urn:nfc:");
}

TEST(Uri, ReservedCodesReadAsNoPrefix) {
  // 24h is the first code past the table and FFh the last possible one. The code byte is consumed
  // and adds nothing to the URI.
  EXPECT_EQ(ndef::decode_uri(ndef::parse_message(B("d1 01 03 55 24 61 62"))[0]), "ab");
  EXPECT_EQ(ndef::decode_uri(ndef::parse_message(B("d1 01 03 55 ff 61 62"))[0]), "ab");
}

// Status byte 82h has bit 7 set for UTF-16, and its low six bits give the language length 2. The
// decoded text must be the same UTF-8 in all three forms, so a byte order mark is used to pick the
// byte order and then dropped.
TEST(Text, Utf16WithAndWithoutByteOrderMark) {
  // "hé" in UTF-16: big-endian without a BOM, with FE FF, little-endian with FF FE.
  for (const char *payload : {"82 65 6e 00 68 00 e9", "82 65 6e fe ff 00 68 00 e9", "82 65 6e ff fe 68 00 e9 00"}) {
    const Bytes p = B(payload);
    // The payload length is taken from the bytes, 7 without a mark and 9 with one, so the record
    // around them stays well formed.
    const Bytes record = cat(B("d1 01"), cat(Bytes{static_cast<std::uint8_t>(p.size()), 0x54}, p));
    const ndef::Text t = ndef::decode_text(ndef::parse_message(record)[0]);
    EXPECT_EQ(t.text, "h\xc3\xa9") << payload;
    EXPECT_TRUE(t.utf16);
  }
  // A surrogate pair: U+1F600.
  const ndef::Text t = ndef::decode_text(ndef::parse_message(B("d1 01 07 54 82 65 6e d8 3d de 00"))[0]);
  // D83Dh and DE00h combine to 10000h + (3Dh << 10) + 200h = 1F600h, which is four bytes in UTF-8.
  EXPECT_EQ(t.text, "\xf0\x9f\x98\x80");
}

TEST(Chunks, ChunkedRecordIsReadJoinedAndWrittenWhole) {
  // Initial chunk (CF, type T, 3 bytes), middle chunk (CF, TNF 6, 2 bytes), last (TNF 6, 3 bytes).
  const Bytes chunked = B("b1 01 03 54 02 65 6e | 36 00 02 68 65 | 56 00 03 6c 6c 6f");
  // The status byte and language lie in the first chunk and the text in the other two, so decoding
  // works only on the joined payload of 3 + 2 + 3 = 8 bytes. Encoding the result must give the
  // plain single record, with no trace of the chunks.
  const Message m = ndef::parse_message(chunked);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(ndef::decode_text(m[0]).text, "hello");
  EXPECT_EQ(ndef::to_hex(ndef::encode_message(m)), ndef::to_hex(text_example));
}

TEST(Chunks, ChunkedRecordBetweenOthers) {
  const Bytes bytes = cat(B("b2 0a 02 74 65 78 74 2f 70 6c 61 69 6e 61 62 | 56 00 01 63"),
                          B("51 01 0c 55 04 65 78 61 6d 70 6c 65 2e 63 6f 6d"));
  // As written above the terminating chunk has ME (56h) and the URI record
  // after it is refused; without ME on the chunk the message reads in full.
  EXPECT_THROW(ndef::parse_message(bytes), ndef::Error);
  Bytes good = bytes;
  // Byte 15 is the header of the second chunk: 3 header bytes, 10 bytes of "text/plain" and the 2
  // payload bytes "ab" come before it.
  good[15] = 0x16;  // terminating chunk: SR|TNF 6, no ME
  const Message m = ndef::parse_message(good);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].payload, ascii("abc"));
  EXPECT_EQ(ndef::decode_uri(m[1]), "https://example.com");
}

TEST(Errors, MessageNamesFieldAndOffset) {
  try {
    // The length byte promises 5 payload bytes, but the payload starts at byte 4 and a single byte
    // is left there.
    ndef::parse_message(B("d1 01 05 55 04"));
    // FAIL records the failure and returns from the test; in its default mode it does not throw,
    // so the handler below does not swallow it.
    FAIL() << "a payload past the end was accepted";
  } catch (const ndef::Error &e) {
    EXPECT_STREQ(e.what(), "payload at byte 4: needs 5 bytes, 1 left");
    EXPECT_EQ(e.field(), "payload");
    EXPECT_EQ(e.offset(), 4u);
    EXPECT_EQ(e.kind(), ndef::ErrorKind::malformed);
  }
}

TEST(Errors, BaseIsAddedToOffsets) {
  try {
    // The same message as above with its first byte at address 100, so byte 4 is reported as 104.
    // That lets a caller report tag addresses instead of positions in the message.
    ndef::parse_message(B("d1 01 05 55 04"), 100);
    FAIL();
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.offset(), 104u);
  }
}

struct Malformed {
  const char *name;
  Bytes bytes;
  const char *field;
  // Counted from the start of the whole message, also for errors in nested records. In
  // poster_inner_past_end the inner record starts at 5, after the outer header and type, and its
  // missing payload is reported at 5 + 4 = 9.
  std::size_t offset;
};

// Starts from an empty 5-byte poster and wraps it depth times, each layer adding 8 bytes, so depth
// 1000 gives 8005 bytes. The table expects the refusal at offset 8, the first nested poster, so
// the depth behind it must not matter.
Bytes nested_smart_posters(int depth) {
  Bytes inner = B("d1 02 00 53 70");
  for (int i = 0; i < depth; ++i) {
    Bytes outer = {0xC1, 0x02, 0, 0, 0, 0, 0x53, 0x70};  // MB|ME|TNF 1, long record
    const std::size_t n = inner.size();
    // Without SR the payload length is four bytes, big-endian, placed before the type. The
    // outermost of 1000 layers holds 7997 bytes, written as 00 00 1F 3D.
    outer[2] = static_cast<std::uint8_t>(n >> 24);
    outer[3] = static_cast<std::uint8_t>(n >> 16);
    outer[4] = static_cast<std::uint8_t>(n >> 8);
    outer[5] = static_cast<std::uint8_t>(n);
    inner = cat(outer, inner);
  }
  return inner;
}

const Bytes wifi_type = ascii("application/vnd.wfa.wsc");
// The payload length is one byte, so payloads must stay within 255 bytes. Three header bytes and
// the 23-byte type put the payload at byte 26, the base for the offsets of the Wi-Fi rows.
Bytes wifi_record(const Bytes &payload) {
  return cat(cat(Bytes{0xd2, 0x17, static_cast<std::uint8_t>(payload.size())}, wifi_type), payload);
}

// The offset points at the byte that breaks the rule, which need not be where the record starts. A
// length that does not suit its value is reported at the length field, as in
// wifi_auth_three_bytes: the attribute starts at 35 and its length at 37. When something is
// missing, the offset is where it was expected, as in chunk_never_closed, whose 9 bytes end at
// offset 9.
std::vector<Malformed> malformed_messages() {
  return {
      {"header_only", B("d1"), "type length", 1},
      {"short_payload_past_end", B("d1 01 05 55 04"), "payload", 4},
      {"long_payload_length_4GiB", B("c1 01 ff ff ff ff 55"), "payload", 7},
      {"long_length_cut", B("c1 01 00 00"), "payload length", 2},
      {"type_past_end", B("d1 05 00 55"), "type", 3},
      {"id_length_missing", B("d9 01 00"), "ID length", 3},
      {"id_past_end", B("d9 01 00 04 55 61"), "ID", 5},
      {"first_without_mb", B("51 01 00 55"), "record header", 0},
      {"mb_on_second", B("91 01 00 55 d1 01 00 55"), "record header", 4},
      {"record_after_me", B("d1 01 01 55 00 d1 01 01 55 00"), "record header", 5},
      {"no_me", B("91 01 01 55 00"), "record header", 0},
      {"chunk_never_closed", B("b1 01 01 54 02 36 00 01 41"), "chunked record", 9},
      {"chunk_with_tnf_1", B("b1 01 01 54 02 51 00 01 41"), "TNF", 5},
      {"chunk_with_type", B("b1 01 01 54 02 56 01 01 54 41"), "type length", 6},
      {"chunk_with_id", B("b1 01 01 54 02 5e 00 01 00 41"), "ID length", 8},
      {"me_on_initial_chunk", B("f1 01 01 54 02"), "record header", 0},
      {"me_on_middle_chunk", B("b1 01 01 54 02 76 00 01 41 56 00 00"), "record header", 5},
      {"tnf6_alone", B("d6 00 00"), "TNF", 0},
      {"empty_with_payload", B("d0 00 01 41"), "record header", 0},
      {"unknown_with_type", B("d5 01 00 41"), "type length", 1},
      {"well_known_without_type", B("d1 00 00"), "type length", 1},
      {"type_not_printable", B("d1 01 00 01"), "type", 3},
      {"id_not_printable", B("d9 01 00 01 55 0a"), "ID", 5},
      {"uri_empty_payload", B("d1 01 00 55"), "URI identifier code", 4},
      {"uri_bad_utf8", B("d1 01 03 55 04 c3 28"), "URI", 5},
      {"uri_overlong_utf8", B("d1 01 03 55 00 c0 af"), "URI", 5},
      {"text_empty_payload", B("d1 01 00 54"), "Text status byte", 4},
      {"text_lang_past_end", B("d1 01 02 54 05 65"), "Text language code length", 4},
      {"text_lang_control_char", B("d1 01 03 54 02 65 0a"), "Text language code", 6},
      {"text_utf16_odd", B("d1 01 04 54 82 65 6e 41"), "Text", 7},
      {"text_utf16_lone_surrogate", B("d1 01 05 54 82 65 6e dc 00"), "Text", 7},
      {"text_bad_utf8", B("d1 01 04 54 02 65 6e ff"), "Text", 7},
      {"poster_without_uri", B("d1 02 05 53 70 d1 01 01 54 00"), "Smart Poster", 5},
      {"poster_with_two_uris", B("d1 02 0a 53 70 91 01 01 55 00 51 01 01 55 00"), "Smart Poster URI record", 10},
      {"poster_in_poster", B("d1 02 05 53 70 d1 02 00 53 70"), "Smart Poster record", 5},
      {"poster_nested_1000_deep", nested_smart_posters(1000), "Smart Poster record", 8},
      {"poster_inner_past_end", B("d1 02 04 53 70 d1 01 05 55"), "payload", 9},
      {"poster_action_two_bytes", B("d1 02 0d 53 70 91 01 01 55 00 51 03 02 61 63 74 00 00"), "Smart Poster action",
       16},
      {"poster_action_unknown", B("d1 02 0c 53 70 91 01 01 55 00 51 03 01 61 63 74 07"), "Smart Poster action", 16},
      {"wifi_attribute_past_end", wifi_record(B("10 0e 00 09 10")), "Wi-Fi attribute length", 28},
      {"wifi_attribute_header_cut", wifi_record(B("10 0e 00")), "Wi-Fi attribute header", 26},
      {"wifi_no_credential", wifi_record(B("10 4a 00 01 10")), "Wi-Fi credential", 26},
      {"wifi_no_ssid", wifi_record(B("10 0e 00 05 10 26 00 01 01")), "Wi-Fi SSID", 26},
      {"wifi_auth_three_bytes", wifi_record(B("10 0e 00 0c 10 45 00 01 41 10 03 00 03 00 20 00")),
       "Wi-Fi authentication type", 37},
      {"wifi_inner_past_end", wifi_record(B("10 0e 00 06 10 45 00 05 41 41")), "Wi-Fi credential attribute length", 32},
      {"aar_bad_utf8", cat(B("d4 0f 01"), cat(ascii("android.com:pkg"), B("ff"))), "Android application record", 18},
  };
}

class MalformedMessage : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedMessage, IsRefusedAtItsOffset) {
  const Malformed &c = GetParam();
  try {
    // Parsing and showing: both must hold for the message to be accepted.
    const Message m = ndef::parse_message(c.bytes);
    // Some rows are well-formed records with bad contents, such as uri_empty_payload, and
    // parse_message lets these through. They are refused when the payload is decoded here, still
    // with the right offset, so the position must outlast parsing.
    const std::string json = ndef::to_json(m).dump();
    const std::string text = ndef::to_text(m);
    FAIL() << "accepted: " << json;
  } catch (const ndef::Error &e) {
    // These are EXPECTs so that a failing row reports kind, field and offset together.
    EXPECT_EQ(e.kind(), ndef::ErrorKind::malformed) << e.what();
    EXPECT_EQ(e.field(), c.field) << e.what();
    EXPECT_EQ(e.offset(), c.offset) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedMessage, testing::ValuesIn(malformed_messages()), ReadableName());

// A record that cannot be written is the caller's mistake and raises std::invalid_argument, unlike
// ndef::Error for bytes that cannot be read.
TEST(Encode, RecordsThatCannotBeWrittenAreRefused) {
  ndef::Record chunk;
  chunk.tnf = ndef::Tnf::unchanged;
  ndef::Record empty_with_type;
  empty_with_type.type = ascii("x");
  ndef::Record no_type;
  no_type.tnf = ndef::Tnf::media;
  // The type length is a single byte, so 255 is the limit. make_mime accepts the long type, and
  // the refusal comes when it is encoded.
  ndef::Record long_type = ndef::make_mime(std::string(256, 'a'), {});
  for (const ndef::Record &r : {chunk, empty_with_type, no_type, long_type})
    EXPECT_THROW(ndef::encode_message({r}), std::invalid_argument);
  // The status byte has six bits for the language length, so 63 is the most it can hold. This is
  // checked as the record is made, before any encoding.
  EXPECT_THROW(ndef::make_text("x", std::string(64, 'e')), std::invalid_argument);
  // FFh cannot occur in UTF-8 at all.
  EXPECT_THROW(ndef::make_uri("\xff"), std::invalid_argument);
  ndef::WifiCredential w;
  EXPECT_THROW(ndef::make_wifi(w), std::invalid_argument);  // no SSID
}

// No records and one empty record are different messages: the first encodes to nothing, the second
// to D0 00 00, as in the empty_record example.
TEST(Encode, EmptyMessageIsNoBytesAndNoBytesAreTheEmptyMessage) {
  EXPECT_TRUE(ndef::encode_message({}).empty());
  EXPECT_TRUE(ndef::parse_message({}).empty());
  EXPECT_EQ(ndef::to_json(Message{}).dump(), R"({"records":[]})");
}

TEST(TextForm, ShowsEachKindAndEscapesControlCharacters) {
  // The text holds an escape sequence that would clear a terminal and a line break that would
  // split the record over two lines. Both must come out as visible backslash sequences.
  const Message m{ndef::make_uri("https://example.com"), ndef::make_text("clear\x1b[2J\nscreen", "en"),
                  ndef::make_wifi(example_wifi()), ndef::make_mime("text/plain", ascii("hello"))};
  EXPECT_EQ(ndef::to_text(ndef::parse_message(ndef::encode_message(m))),
            "1: URI https://example.com\n"
            "2: Text (en) clear\\x1b[2J\\nscreen\n"
            "3: Wi-Fi SSID \"SSID\", wpa/wpa2-personal, aes, key \"password\"\n"
            "4: media type text/plain, 5 bytes: 68656c6c6f\n");
}

TEST(Summary, HomeAssistantTagIdAndFirstRecords) {
  const Message ha{ndef::make_text("note", "en"),
                   ndef::make_uri("https://www.home-assistant.io/tag/5f0ba733-172f-430d-a7f8-e4ad940c88d7"),
                   ndef::make_android_app("io.homeassistant.companion.android")};
  // The URI is the second record, so the whole message is searched rather than its first record.
  // The id is what follows "/tag/".
  EXPECT_EQ(ndef::home_assistant_tag_id(ha), "5f0ba733-172f-430d-a7f8-e4ad940c88d7");
  EXPECT_EQ(ndef::first_text(ha), "note");
  EXPECT_EQ(ndef::first_uri(ha), "https://www.home-assistant.io/tag/5f0ba733-172f-430d-a7f8-e4ad940c88d7");
  // In turn: an empty id, a space, a slash with dots, another host, and http in place of https.
  // Near matches must give no id at all.
  for (const char *uri : {"https://www.home-assistant.io/tag/", "https://www.home-assistant.io/tag/a b",
                          "https://www.home-assistant.io/tag/x/../y", "https://example.com/tag/abc",
                          "http://www.home-assistant.io/tag/abc"})
    EXPECT_FALSE(ndef::home_assistant_tag_id({ndef::make_uri(uri)})) << uri;
  // Here the letters are all acceptable and the length of 129 is what gets the id refused.
  EXPECT_FALSE(
      ndef::home_assistant_tag_id({ndef::make_uri("https://www.home-assistant.io/tag/" + std::string(129, 'a'))}));
  EXPECT_FALSE(ndef::first_uri({ndef::make_text("x", "en")}));
  // A URI record that does not decode is passed over, not fatal.
  const Message broken = ndef::parse_message(B("91 01 00 55 51 01 03 55 04 61 62"));
  // The first record has an empty payload, so it lacks even the prefix code. The second has code
  // 04 and "ab", which gives the URI expected here.
  EXPECT_EQ(ndef::first_uri(broken), "https://ab");
}

TEST(Hex, ParseRefusesWhatIsNotHex) {
  // Upper and lower case digits may be mixed. An odd number of digits and a character that is not
  // a hex digit are refused below.
  EXPECT_EQ(ndef::parse_hex("0aFf"), B("0a ff"));
  EXPECT_THROW(ndef::parse_hex("abc"), std::invalid_argument);
  EXPECT_THROW(ndef::parse_hex("zz"), std::invalid_argument);
}

}  // namespace
