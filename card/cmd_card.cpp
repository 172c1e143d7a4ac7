// rc522-card info, read, write, dump, restore.
#include <iostream>

#include "commands.h"

namespace cardcli {

namespace {

// A dump's result whose text goes to the file or standard output.
struct DumpOutput : cardops::Result {
  cardops::DumpResult dump;
  std::string file;  // empty: standard output
  cardops::DumpFormat format = cardops::DumpFormat::eml;
  std::string text() const override { return file.empty() ? cardops::render(dump.image, format) : dump.text(); }
  cardops::Json json() const override {
    cardops::Json j = dump.json();
    j["format"] = format == cardops::DumpFormat::raw ? "raw" : format == cardops::DumpFormat::eml ? "eml" : "json";
    if (file.empty()) j["image"] = cardops::Json::parse(cardops::render(dump.image, cardops::DumpFormat::json));
    else j["file"] = file;
    return j;
  }
};

cardops::DumpFormat format_for(const std::string &format, const std::string &file) {
  if (!format.empty()) return *cardops::parse_format(format);
  auto ends = [&](const char *ext) {
    const std::string e(ext);
    return file.size() > e.size() && file.compare(file.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".mfd") || ends(".bin")) return cardops::DumpFormat::raw;
  if (ends(".json")) return cardops::DumpFormat::json;
  return cardops::DumpFormat::eml;
}

}  // namespace

void add_card_commands(CLI::App &app, Cli &cli) {
  auto *info = app.add_subcommand("info", "the card's UID, ATQA, SAK, type and memory size");
  auto probe = std::make_shared<bool>(false);
  info->add_flag("--probe-magic", *probe,
                 "also ask the Gen1a backdoor (HLTA, 40h, 43h) whether the card is a UID-changeable clone; "
                 "changes nothing on any card");
  info->callback([&cli, probe] {
    cli.api = [probe] { return ApiCommand{"card.info", {{"probe_magic", *probe}}, {}}; };
    cli.action = [probe](Run &r) {
      return std::make_unique<cardops::InfoResult>(cardops::info(r.link, r.target, *probe));
    };
  });

  auto *read = app.add_subcommand("read", "blocks (MIFARE Classic) or pages (Type 2 tags), one line each");
  auto addr = std::make_shared<unsigned>(0);
  auto count = std::make_shared<unsigned>(1);
  read->add_option("ADDR", *addr, "the first block or page")->required();
  read->add_option("COUNT", *count, "how many (default 1)");
  read->callback([&cli, addr, count] {
    cli.api = [addr, count] { return ApiCommand{"card.read", {{"address", *addr}, {"count", *count}}, {}}; };
    cli.action = [addr, count](Run &r) {
      return std::make_unique<cardops::ReadResult>(cardops::read(r.link, r.target, *addr, *count, r.access));
    };
  });

  auto *write = app.add_subcommand("write", "one block (16 bytes) or page (4 bytes), read back and compared");
  auto waddr = std::make_shared<unsigned>(0);
  auto data = std::make_shared<std::string>();
  auto force = std::make_shared<bool>(false);
  write->add_option("ADDR", *waddr, "the block or page")->required();
  write->add_option("HEX", *data, "the data: 32 hexadecimal digits for a block, 8 for a page")->required();
  write->add_flag("--force", *force, "Type 2: write pages 2-3 and the dynamic lock bytes too (irreversible bits)");
  write->callback([&cli, waddr, data, force] {
    cli.api = [waddr, data, force] {
      return ApiCommand{"card.write", {{"address", *waddr}, {"data", *data}, {"force", *force}}, {}};
    };
    cli.check = [data] {
      if (!cardops::parse_hex(*data)) throw devbus::UsageError("write: HEX: expected hexadecimal digits");
    };
    cli.action = [waddr, data, force](Run &r) {
      return std::make_unique<cardops::WriteResult>(
          cardops::write(r.link, r.target, *waddr, *cardops::parse_hex(*data), r.access, *force));
    };
  });

  auto *dump = app.add_subcommand("dump", "the whole card, to a file or standard output");
  auto out = std::make_shared<std::string>();
  auto format = std::make_shared<std::string>();
  dump->add_option("-o,--output", *out, "the file (written whole or not at all)");
  dump->add_option("--format", *format,
                   "raw (.mfd/.bin), eml (one block or page per line) or json (the emulator's "
                   "dump format); default from the file's extension, else eml")
      ->check(CLI::IsMember({"raw", "eml", "json"}));
  dump->callback([&cli, out, format] {
    // The service sends the image in one format: the file's (or standard
    // output's), or json for --json without a file, whose object holds it.
    cli.api = [&cli, out, format] {
      const cardops::DumpFormat f = format_for(*format, *out);
      const char *name = f == cardops::DumpFormat::raw ? "raw" : f == cardops::DumpFormat::eml ? "eml" : "json";
      const bool inline_json = cli.globals.json && out->empty();
      return ApiCommand{"card.dump",
                        {{"format", inline_json ? "json" : name}},
                        [out, f, name, inline_json](nlohmann::ordered_json &answer) {
                          std::string image = answer["image"].get<std::string>();
                          if (f == cardops::DumpFormat::raw && !inline_json) {
                            const auto bytes = cardops::parse_hex(image).value_or(std::vector<std::uint8_t>{});
                            image.assign(bytes.begin(), bytes.end());
                          }
                          if (!out->empty()) write_file(*out, image);
                          else if (!inline_json) answer["text"] = image;
                          answer["result"]["format"] = name;
                          if (inline_json) answer["result"]["image"] = cardops::Json::parse(image);
                          else if (!out->empty()) answer["result"]["file"] = *out;
                        }};
    };
    cli.action = [out, format](Run &r) {
      auto result = std::make_unique<DumpOutput>();
      result->dump = cardops::dump(r.link, r.target, r.access);
      result->notes = result->dump.notes;
      result->file = *out;
      result->format = format_for(*format, *out);
      if (!out->empty()) write_file(*out, cardops::render(result->dump.image, result->format));
      return result;
    };
  });

  auto *restore = app.add_subcommand("restore", "writes a dump's data blocks back (trailers only with --trailers)");
  auto file = std::make_shared<std::string>();
  auto trailers = std::make_shared<bool>(false);
  restore->add_option("FILE", *file, "a raw, eml or json dump (told by its content)")->required();
  restore->add_flag("--trailers", *trailers,
                    "also write the sector trailers (keys and access bits), after the data blocks, each checked as "
                    "access --set checks a new trailer");
  restore->callback([&cli, file, trailers] {
    auto image = std::make_shared<cardops::CardImage>();
    cli.check = [file, image] {
      const std::string content = read_file(*file);
      try {
        *image = cardops::parse_image(content);
      } catch (const std::invalid_argument &e) {
        throw devbus::UsageError(*file + ": " + e.what());
      }
    };
    cli.action = [image, trailers](Run &r) {
      return std::make_unique<cardops::RestoreResult>(cardops::restore(r.link, r.target, *image, r.access, *trailers));
    };
  });
}

}  // namespace cardcli
