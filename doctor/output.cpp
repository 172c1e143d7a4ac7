// The report as lines for a person and as JSON for scripts.
#include <string>

#include "doctor.h"

namespace doctor {

// Both functions render the same finished Report without changing it, one as aligned lines for a
// person, the other as a JSON object. Findings keep the order in which the checks added them, and
// register accesses appear only when verbose is set.
std::string format_text(const Report &report, bool verbose) {
  std::string out = "rc522-doctor: ";
  if (report.bus.empty()) {
    out += "no bus";
  } else {
    out += report.bus + " " + report.device;
  }
  out += report.probed ? " (probed, reading VersionReg only: " + report.probe + ")\n" : " (named)\n";
  if (verbose)
    for (const auto &a : report.probe_accesses) out += "           | " + a + "\n";
  int failed = 0, warned = 0;
  for (const auto &f : report.findings) {
    std::string status = status_text(f.status);
    std::string check = f.check;
    // Pads to fixed columns, but resize would also cut a longer text. "selftest" has 8 characters,
    // so the width of 9 leaves one space before what was seen.
    status.resize(5, ' ');
    check.resize(9, ' ');
    out += status + check + f.seen;
    if (!f.next.empty()) out += "; try: " + f.next;
    out += "\n";
    for (const auto &d : f.details) out += "           " + d + "\n";
    if (verbose)
      for (const auto &a : f.accesses) out += "           | " + a + "\n";
    // Each comparison adds 0 or 1.
    failed += f.status == Status::fail;
    warned += f.status == Status::warn;
  }
  // Failures take precedence: with one failure and two warnings the result line mentions the
  // failure alone.
  if (failed) {
    out += "result: " + std::to_string(failed) + (failed == 1 ? " check failed\n" : " checks failed\n");
  } else if (warned) {
    out += "result: passed with " + std::to_string(warned) + (warned == 1 ? " warning\n" : " warnings\n");
  } else {
    out += "result: every check passed\n";
  }
  return out;
}

nlohmann::json format_json(const Report &report, bool verbose) {
  nlohmann::json j;
  j["program"] = "rc522-doctor";
  j["version"] = RC522_DOCTOR_VERSION;
  // An empty name becomes null, so the key is present in every report; "probe" below is left out
  // instead when nothing was probed.
  j["bus"] = report.bus.empty() ? nlohmann::json(nullptr) : nlohmann::json(report.bus);
  j["device"] = report.device.empty() ? nlohmann::json(nullptr) : nlohmann::json(report.device);
  j["probed"] = report.probed;
  if (report.probed) j["probe"] = report.probe;
  if (verbose && report.probed) j["probe_accesses"] = report.probe_accesses;
  j["checks"] = nlohmann::json::array();
  for (const auto &f : report.findings) {
    // A braced list made up of pairs that start with a string becomes a JSON object, not an array,
    // so each entry must stay a key and a value.
    nlohmann::json c = {{"check", f.check},     {"status", status_text(f.status)},
                        {"seen", f.seen},       {"next", f.next},
                        {"details", f.details}, {"data", f.data}};
    if (verbose) c["accesses"] = f.accesses;
    j["checks"].push_back(std::move(c));
  }
  j["failed"] = report.failed();
  return j;
}

}  // namespace doctor
