// rc522-card ntag: password, counter and originality signature of NTAG21x
// and MIFARE Ultralight EV1 tags.
#include "commands.h"

namespace cardcli {

void add_ntag_commands(CLI::App &app, Cli &cli) {
  auto *ntag = app.add_subcommand("ntag", "NTAG21x / Ultralight EV1: auth, protect, unprotect, counter, signature");
  ntag->require_subcommand(1);

  auto pwd = std::make_shared<std::string>();
  auto *auth = ntag->add_subcommand("auth", "checks a password (PWD_AUTH) and shows the PACK the tag answers");
  auth->add_option("PASSWORD", *pwd, "8 hexadecimal digits")->required();
  auth->callback([&cli, pwd] {
    cli.check = [pwd] { (void)password_arg("PASSWORD", *pwd); };
    cli.action = [pwd](Run &r) {
      return std::make_unique<cardops::NtagResult>(
          cardops::ntag_auth(r.link, r.target, password_arg("PASSWORD", *pwd)));
    };
  });

  struct Protect {
    std::string pack;
    unsigned from = 4;
    bool read_too = false;
  };
  auto p = std::make_shared<Protect>();
  auto *protect = ntag->add_subcommand("protect", "sets password and PACK and protects pages from --from on");
  protect->add_option("--pack", p->pack, "the PACK the tag answers a right password with (4 hexadecimal digits)")
      ->required();
  protect->add_option("--from", p->from, "the first protected page (AUTH0, default 4: all user memory)");
  protect->add_flag("--read-too", p->read_too, "reads need the password too (PROT), not only writes");
  protect->callback([&cli, p] {
    cli.check = [&cli, p] {
      if (cli.globals.password.empty()) throw devbus::UsageError("ntag protect: --password HEX is required");
      (void)hex_arg("--pack", p->pack, 2);
    };
    cli.action = [p](Run &r) {
      const auto pack = hex_arg("--pack", p->pack, 2);
      return std::make_unique<cardops::NtagResult>(
          cardops::ntag_protect(r.link, r.target, *r.access.password, {pack[0], pack[1]}, p->from, p->read_too));
    };
  });

  auto *unprotect = ntag->add_subcommand("unprotect", "turns the protection off (needs --password)");
  unprotect->callback([&cli] {
    cli.check = [&cli] {
      if (cli.globals.password.empty()) throw devbus::UsageError("ntag unprotect: --password HEX is required");
    };
    cli.action = [](Run &r) {
      return std::make_unique<cardops::NtagResult>(cardops::ntag_unprotect(r.link, r.target, *r.access.password));
    };
  });

  auto *counter = ntag->add_subcommand("counter", "the NFC counter (READ_CNT)");
  counter->callback([&cli] {
    cli.action = [](Run &r) {
      return std::make_unique<cardops::NtagResult>(cardops::ntag_counter(r.link, r.target, r.access));
    };
  });

  auto *signature =
      ntag->add_subcommand("signature", "the originality signature (READ_SIG) and whether NXP's key verifies it");
  signature->callback([&cli] {
    cli.action = [](Run &r) {
      return std::make_unique<cardops::NtagResult>(cardops::ntag_signature(r.link, r.target));
    };
  });
}

}  // namespace cardcli
