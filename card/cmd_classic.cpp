// rc522-card value and access (MIFARE Classic).
#include "commands.h"

namespace cardcli {

namespace {

std::int32_t amount(const std::string &text) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used, 0);
    if (used == text.size() && v >= INT32_MIN && v <= INT32_MAX) return static_cast<std::int32_t>(v);
  } catch (const std::exception &) {}
  throw devbus::UsageError("value: " + text + ": expected a whole number from -2147483648 to 2147483647");
}

}  // namespace

void add_classic_commands(CLI::App &app, Cli &cli) {
  auto *value = app.add_subcommand("value", "value blocks: get, set, inc, dec, copy");
  value->require_subcommand(1);
  struct Args {
    unsigned block = 0;
    std::string n;
    unsigned to = 0;
  };
  auto add = [&](const char *name, cardops::ValueOp op, const char *help, bool needs_n) {
    auto args = std::make_shared<Args>();
    auto *sub = value->add_subcommand(name, help);
    sub->add_option("BLOCK", args->block, "the value block")->required();
    if (needs_n) sub->add_option("N", args->n, op == cardops::ValueOp::set ? "the value" : "the amount")->required();
    if (op == cardops::ValueOp::copy)
      sub->add_option("--to", args->to, "the block to copy to (same sector)")->required();
    sub->callback([&cli, args, op, name] {
      cli.api = [args, op, name] {
        ApiCommand c{std::string("value.") + name, {{"block", args->block}}, {}};
        if (!args->n.empty()) c.params["n"] = amount(args->n);
        if (op == cardops::ValueOp::copy) c.params["to"] = args->to;
        return c;
      };
      cli.check = [args] {
        if (!args->n.empty()) (void)amount(args->n);
      };
      cli.action = [args, op](Run &r) {
        const std::int32_t n = args->n.empty() ? 0 : amount(args->n);
        const std::optional<unsigned> to =
            op == cardops::ValueOp::copy ? std::optional<unsigned>(args->to) : std::nullopt;
        return std::make_unique<cardops::ValueResult>(
            cardops::value(r.link, r.target, op, args->block, n, to, r.access));
      };
    });
  };
  add("get", cardops::ValueOp::get, "the value, after checking the block's format", false);
  add("set", cardops::ValueOp::set, "writes the block as a value block holding N", true);
  add("inc", cardops::ValueOp::inc, "adds N with the card's INCREMENT and TRANSFER", true);
  add("dec", cardops::ValueOp::dec, "subtracts N with the card's DECREMENT and TRANSFER", true);
  add("copy", cardops::ValueOp::copy, "copies the value with the card's RESTORE and TRANSFER", false);

  auto *access = app.add_subcommand("access", "a sector's access conditions: shown, set, or back to transport");
  struct AccessArgs {
    unsigned sector = 0;
    std::vector<std::string> set;
    bool transport = false, permanent = false;
    std::string new_a, new_b;
    cardops::AccessChange change;
  };
  auto a = std::make_shared<AccessArgs>();
  access->add_option("SECTOR", a->sector, "the sector")->required();
  access->add_option("--set", a->set, "BLOCK=C1C2C3 (block 0-2 of the sector, 3 the trailer; repeatable)");
  access->add_option("--new-key-a", a->new_a, "with --set: the trailer's new key A");
  access->add_option("--new-key-b", a->new_b, "with --set: the trailer's new key B");
  access->add_flag("--permanent", a->permanent, "allow access bits that nobody may ever change again");
  access->add_flag("--transport", a->transport, "back to the transport configuration: keys FFFFFFFFFFFF, FF 07 80 69");
  access->callback([&cli, a] {
    cli.check = [a] {
      if (a->transport && !a->set.empty()) throw devbus::UsageError("access: --transport and --set exclude each other");
      if ((!a->new_a.empty() || !a->new_b.empty() || a->permanent) && a->set.empty())
        throw devbus::UsageError("access: --new-key-a, --new-key-b and --permanent go with --set");
      for (const auto &s : a->set) {
        const auto eq = s.find('=');
        const auto c = eq == std::string::npos ? std::nullopt : cardops::parse_condition(s.substr(eq + 1));
        if (eq != 1 || s[0] < '0' || s[0] > '3' || !c)
          throw devbus::UsageError("access --set " + s + ": expected BLOCK=C1C2C3 with BLOCK 0-3, e.g. 3=011");
        a->change.set[unsigned(s[0] - '0')] = *c;
      }
      if (!a->new_a.empty()) {
        a->change.new_key_a = cardops::parse_key(a->new_a);
        if (!a->change.new_key_a) throw devbus::UsageError("--new-key-a: expected 12 hexadecimal digits");
      }
      if (!a->new_b.empty()) {
        a->change.new_key_b = cardops::parse_key(a->new_b);
        if (!a->change.new_key_b) throw devbus::UsageError("--new-key-b: expected 12 hexadecimal digits");
      }
      a->change.transport = a->transport;
      a->change.permanent = a->permanent;
    };
    cli.action = [a](Run &r) {
      if (a->set.empty() && !a->transport)
        return std::make_unique<cardops::AccessResult>(cardops::access_show(r.link, r.target, a->sector, r.access));
      return std::make_unique<cardops::AccessResult>(
          cardops::access_set(r.link, r.target, a->sector, a->change, r.access));
    };
  });
}

}  // namespace cardcli
