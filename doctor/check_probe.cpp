// The probe: the bus named on the command line, or each bus's default node in
// turn (spi, i2c, chardev) with one VersionReg read and nothing written,
// until one shows a chip this doctor knows.
#include <cerrno>
#include <cstring>

#include "context.h"
#include "rc522.h"

namespace doctor {

namespace {

using devbus::BusKind;

void probe_defaults(Context &ctx) {
  for (BusKind k : {BusKind::spi, BusKind::i2c, BusKind::chardev}) {
    Candidate c = open_candidate(ctx, k, devbus::default_device(k));
    std::string what = std::string(devbus::name(k)) + " " + c.path + ": ";
    if (c.bus) {
      ctx.tracer.sink = ctx.opt.verbose ? &ctx.report.probe_accesses : nullptr;
      ctx.tracer.prefix = std::string(devbus::name(k)) + " ";
      c.bus->set_observer([&tracer = ctx.tracer](const devbus::Access &a) { tracer(a); });
      try {
        const std::uint8_t version = c.bus->read(VersionReg);
        c.version = version;
        what += "VersionReg " + hex8(version) + "h";
      } catch (const devbus::Error &e) {
        what += e.operation() + ": " + std::strerror(e.error_number());
      }
    } else if (c.error) {
      what += c.error->operation() + ": " + std::strerror(c.error->error_number());
    }
    ctx.report.probe += (ctx.report.probe.empty() ? "" : "; ") + what;
    const bool known = c.version && known_version(*c.version) != nullptr;
    ctx.candidates.push_back(std::move(c));
    if (known) break;  // the first bus with a known chip
  }
}

// The bus to examine: a known chip, else one that read something, else one
// that opened, else none.
Candidate *choose(std::vector<Candidate> &candidates) {
  for (auto &c : candidates)
    if (c.version && known_version(*c.version)) return &c;
  for (auto &c : candidates)
    if (c.version) return &c;
  for (auto &c : candidates)
    if (c.bus || (c.error && c.error->operation() != "open")) return &c;
  return nullptr;
}

// No node of the probed buses opened: one finding for all of them.
Finding no_node_opens(const Context &ctx) {
  Finding f{"node", Status::fail};
  f.data["tried"] = nlohmann::json::array();
  for (const auto &c : ctx.candidates) {
    if (!c.error) continue;
    f.details.push_back(
        std::string(c.error->what()) + "; try: " +
        (c.error->error_number() == ENOENT ? enable_hint(c.kind) : "see --bus " + std::string(devbus::name(c.kind))));
    f.data["tried"].push_back({{"bus", devbus::name(c.kind)},
                               {"path", c.path},
                               {"errno", c.error->error_number()},
                               {"error", c.error->what()}});
  }
  f.seen = "no reader node opens (tried spi, i2c and chardev)";
  f.next = "name the bus and node with --bus and --device; the lines below say what each bus lacks";
  return f;
}

}  // namespace

Finding check_probe(Context &ctx) {
  ctx.named = ctx.opt.bus.has_value();
  ctx.report.probed = !ctx.named;
  if (ctx.opt.bus) {
    const BusKind kind = *ctx.opt.bus;
    ctx.candidates.push_back(open_candidate(ctx, kind, ctx.opt.device.value_or(devbus::default_device(kind))));
  } else {
    probe_defaults(ctx);
  }
  ctx.chosen = choose(ctx.candidates);
  if (ctx.chosen == nullptr) {
    if (ctx.candidates.size() > 1) return no_node_opens(ctx);
    ctx.chosen = &ctx.candidates.front();  // its node check says why it does not open
  }
  ctx.tracer.sink = nullptr;
  ctx.tracer.prefix.clear();
  ctx.report.bus = devbus::name(ctx.chosen->kind);
  ctx.report.device = ctx.chosen->path;
  return Finding{"probe", Status::ok, ctx.report.probe};
}

}  // namespace doctor
