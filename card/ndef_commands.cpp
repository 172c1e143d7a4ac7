// rc522-card ndef: read, write, format and erase the NDEF message of a tag
// or card; the operations are the card library's (ndef_ops.h).
#include <memory>

#include "commands.h"
#include "ndef.h"
#include "ndef_file.h"
#include "ndef_ops.h"

namespace cardcli {

void add_ndef_commands(CLI::App &app, Cli &cli) {
  auto *ndef_cmd =
      app.add_subcommand("ndef", "NDEF messages on NTAG/Ultralight and MIFARE Classic: read, write, format, erase");
  ndef_cmd->require_subcommand(1);

  auto out = std::make_shared<std::string>();
  auto *read = ndef_cmd->add_subcommand("read", "shows the tag's NDEF message (--json: {\"records\":[...]})");
  read->add_option("-o,--output", *out, "also writes the raw message to FILE.ndef");
  read->callback([&cli, out] {
    cli.api = [out] {
      return ApiCommand{"ndef.read", nlohmann::json::object(), [out](nlohmann::ordered_json &answer) {
                          if (out->empty()) return;
                          if (answer["raw"].is_null())
                            throw cardops::OpError(cardops::Fault::card, "no NDEF message to write to " + *out);
                          try {
                            ndef::write_file(*out, *cardops::parse_hex(answer["raw"].get<std::string>()));
                          } catch (const std::runtime_error &e) {
                            throw cardops::OpError(cardops::Fault::refused, e.what());
                          }
                        }};
    };
    cli.action = [out](Run &r) -> std::unique_ptr<cardops::Result> {
      auto result = std::make_unique<cardops::NdefResult>(cardops::ndef_read(r.link, r.target));
      if (!out->empty()) {
        if (!result->message) throw cardops::OpError(cardops::Fault::card, "no NDEF message to write to " + *out);
        try {
          ndef::write_file(*out, result->raw);
        } catch (const std::runtime_error &e) {
          throw cardops::OpError(cardops::Fault::refused, e.what());
        }
      }
      return result;
    };
  });

  struct WriteArgs {
    std::string uri, text, lang = "en", mime, file, wifi, key, auth = "wpa2";
    bool add = false;
  };
  auto w = std::make_shared<WriteArgs>();
  auto *write = ndef_cmd->add_subcommand("write", "replaces the message (or --add appends a record)");
  write->add_option("--uri", w->uri, "a URI record");
  write->add_option("--text", w->text, "a Text record (UTF-8)");
  write->add_option("--lang", w->lang, "the Text record's language code (default en)");
  write->add_option("--mime", w->mime, "a media-type record of this type, its payload from --file");
  write->add_option("--file", w->file, "with --mime the payload; alone a raw NDEF message (FILE.ndef)");
  write->add_option("--wifi", w->wifi, "a Wi-Fi credential record for this SSID (with --key)");
  write->add_option("--key", w->key, "the Wi-Fi network key");
  write->add_option("--auth", w->auth, "Wi-Fi authentication: open, wpa, wpa2 (default), wpa/wpa2");
  write->add_flag("--add", w->add, "appends the record to the tag's message instead of replacing it");
  const auto records = [w]() -> ndef::Message {
    const int kinds = !w->uri.empty() + !w->text.empty() + !w->mime.empty() + !w->wifi.empty() +
                      (w->mime.empty() && !w->file.empty());
    if (kinds != 1)
      throw devbus::UsageError(
          "ndef write: give one of --uri, --text, --mime TYPE --file F, --wifi SSID --key K, --file F.ndef");
    try {
      if (!w->uri.empty()) return {ndef::make_uri(w->uri)};
      if (!w->text.empty()) return {ndef::make_text(w->text, w->lang)};
      if (!w->mime.empty()) {
        if (w->file.empty()) throw devbus::UsageError("ndef write --mime: the payload comes from --file F");
        return {ndef::make_mime(w->mime, ndef::read_file(w->file))};
      }
      if (!w->wifi.empty()) {
        const auto auth = ndef::wifi_auth_from_name(w->auth);
        if (!auth) throw devbus::UsageError("ndef write --auth: expected open, wpa, wpa2 or wpa/wpa2");
        if (*auth != ndef::wifi_auth::open && w->key.empty())
          throw devbus::UsageError("ndef write --wifi: the network needs --key");
        ndef::WifiCredential c;
        c.ssid = w->wifi;
        c.key = w->key;
        c.auth = *auth;
        c.encryption = ndef::wifi_default_encryption(*auth);
        return {ndef::make_wifi(c)};
      }
      return ndef::load_message(w->file);
    } catch (const std::invalid_argument &e) {
      throw devbus::UsageError(std::string("ndef write: ") + e.what());
    } catch (const ndef::Error &e) {
      throw devbus::UsageError(std::string("ndef write --file: ") + e.what());
    }
  };
  write->callback([&cli, w, records] {
    cli.check = [records] { (void)records(); };
    // The service takes the message as bytes: the records as they would be written here.
    cli.api = [w, records] {
      return ApiCommand{
          "ndef.write", {{"message", cardops::hex(ndef::encode_message(records()))}, {"add", w->add}}, {}};
    };
    cli.action = [w, records](Run &r) -> std::unique_ptr<cardops::Result> {
      return std::make_unique<cardops::NdefResult>(cardops::ndef_write(
          r.link, r.target, records(), w->add ? cardops::NdefWrite::add : cardops::NdefWrite::replace));
    };
  });

  auto *format = ndef_cmd->add_subcommand(
      "format", "makes a new tag an NDEF tag with an empty message (MIFARE Classic: only a card in transport state)");
  format->callback([&cli] {
    cli.action = [](Run &r) -> std::unique_ptr<cardops::Result> {
      return std::make_unique<cardops::NdefResult>(
          cardops::ndef_write(r.link, r.target, {}, cardops::NdefWrite::format));
    };
  });
  auto *erase = ndef_cmd->add_subcommand("erase", "replaces the message with an empty NDEF message");
  erase->callback([&cli] {
    cli.action = [](Run &r) -> std::unique_ptr<cardops::Result> {
      return std::make_unique<cardops::NdefResult>(
          cardops::ndef_write(r.link, r.target, {}, cardops::NdefWrite::erase));
    };
  });
}

}  // namespace cardcli
