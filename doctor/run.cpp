// rc522-doctor's run: the probe, then the checks in order (node, bus, chip,
// selftest, field, read), each one's register accesses kept with its
// finding; a failure that leaves nothing to check skips the rest.
#include "context.h"
#include "rc522.h"
#include "rfid_config.h"

namespace doctor {

namespace {

// Runs one check; the register accesses it makes land in its finding.
template <class Check>
void step(Context &ctx, const char *name, Check check) {
  Report &report = ctx.report;
  report.findings.push_back(Finding{name});
  ctx.tracer.sink = ctx.opt.verbose ? &report.findings.back().accesses : nullptr;
  Finding result = check(ctx);
  Finding &cur = report.findings.back();
  result.accesses = std::move(cur.accesses);
  cur = std::move(result);
  ctx.tracer.sink = ctx.opt.verbose ? &cur.accesses : nullptr;
}

// A skip finding, saying why, for every check not run yet.
void skip_rest(Context &ctx, const char *why) {
  ctx.tracer.sink = nullptr;  // the findings may move
  static const char *const order[] = {"node", "bus", "chip", "selftest", "field"};
  for (const char *name : order) {
    bool done = false;
    for (const auto &f : ctx.report.findings) done = done || f.check == name;
    if (!done) ctx.report.findings.push_back(Finding{name, Status::skip, why});
  }
  if (ctx.opt.read_block) ctx.report.findings.push_back(Finding{"read", Status::skip, why});
}

bool failed(const Context &ctx) { return ctx.report.findings.back().status == Status::fail; }

// The checks that talk to the chip, in order, stopping where one leaves
// nothing to check; `stage` names the check under way.
void chip_checks(Context &ctx, const char *&stage) {
  stage = "bus";
  step(ctx, "bus", check_bus);
  if (failed(ctx)) {
    skip_rest(ctx, "the bus does not work");
    return;
  }
  stage = "chip";
  step(ctx, "chip", check_chip);
  if (failed(ctx) || ctx.known == nullptr) {
    skip_rest(ctx, "no MFRC522 of a version this doctor knows answered (see chip)");
    return;
  }
  stage = "selftest";
  step(ctx, "selftest", check_selftest);
  stage = "field";
  step(ctx, "field", check_field);
  if (ctx.opt.read_block) {
    stage = "read";
    step(ctx, "read", check_read);
  }
  if (ctx.wrote) restore_chip(ctx);  // its accesses show under the last check
}

// After an access failed: the chip restored when the checks wrote to it and
// the bus still works.  False when the bus failed again.
bool restore_if_possible(Context &ctx) {
  if (!ctx.wrote) return true;
  try {
    restore_chip(ctx);  // its accesses show under the failed check
    return true;
  } catch (const devbus::Error &) {
    return false;
  }
}

// An access failed in the middle of a check: that check fails, the rest skip.
void bus_stopped(Context &ctx, const char *stage, const devbus::Error &e) {
  Finding &cur = ctx.report.findings.back();
  const auto accesses = std::move(cur.accesses);
  cur = Finding{stage, Status::fail, e.what(), "the bus stopped working during this check: check the wiring and dmesg"};
  cur.accesses = accesses;
  cur.data["errno"] = e.error_number();
  cur.data["operation"] = e.operation();
  (void)restore_if_possible(ctx);  // when the bus is gone there is nothing more to restore
  skip_rest(ctx, "the bus stopped working");
}

}  // namespace

const char *status_text(Status s) {
  switch (s) {
    case Status::ok: return "ok";
    case Status::warn: return "warn";
    case Status::fail: return "FAIL";
    case Status::skip: return "skip";
    default: return "?";
  }
}

bool Report::failed() const {
  for (const auto &f : findings)
    if (f.status == Status::fail) return true;
  return false;
}

Options default_options() {
  Options o;
  o.i2c_address = devbus::default_i2c_address();
  o.spi_speed_hz = devbus::default_spi_settings().speed_hz;
  o.auth_code = RFID_AUTH_MODE;
  std::copy(std::begin(RFID_KEY), std::end(RFID_KEY), o.key.begin());
  return o;
}

Report run(const Options &options) {
  Context ctx(options);
  Finding probe = check_probe(ctx);
  if (probe.status == Status::fail) {
    ctx.report.findings.push_back(std::move(probe));
    skip_rest(ctx, "no bus to check");
    return std::move(ctx.report);
  }
  ctx.report.findings.push_back(check_node(ctx));
  if (failed(ctx)) {
    skip_rest(ctx, "the node does not open");
    return std::move(ctx.report);
  }
  if (ctx.chosen->bus) {
    ctx.bus = ctx.chosen->bus.get();
    ctx.bus->set_observer([&tracer = ctx.tracer](const devbus::Access &a) { tracer(a); });
  }
  std::optional<devbus::Binding> binding;
  if (ctx.bus) binding.emplace(*ctx.bus);
  const char *stage = "bus";
  try {
    chip_checks(ctx, stage);
  } catch (const devbus::Error &e) {
    bus_stopped(ctx, stage, e);
  }
  return std::move(ctx.report);
}

}  // namespace doctor
