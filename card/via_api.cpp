#include "via_api.h"

#include <iostream>

#include "api_client.h"
#include "picc.h"

namespace cardcli {

namespace {

constexpr char Program[] = "rc522-card";
constexpr unsigned WaitStepUs = 100000;  // --wait: asks again every 100 ms, as the direct path looks again

// The kind (rc522-card's --json "kind") of an error the service answers for
// itself, not from the card operation (which carries its own kind).
std::string kind_of(const std::string &code) {
  if (code == "no-card") return "no_card";
  if (code == "other-card") return "card_gone";
  if (code == "write-refused") return "refused";
  if (code == "reader-lost") return "reader";
  std::string k = code;
  for (char &c : k)
    if (c == '-') c = '_';
  return k;  // timeout, busy, cancelled, ...
}

}  // namespace

std::optional<ServiceReader> service_reader(const std::string &socket, const std::string &device) {
  const auto entry = rc522d::api_reader_entry(socket, device);
  if (!entry) return std::nullopt;
  try {
    return ServiceReader{socket, entry->at("name").get<std::string>(), entry->value("bus", ""),
                         entry->value("device", "")};
  } catch (const nlohmann::json::exception &) {
    return std::nullopt;  // not a reader as the service describes one: the bus is the way
  }
}

int run_via_api(const ServiceReader &reader, const ApiCommand &command, nlohmann::json params, const Globals &g) {
  params["reader"] = reader.name;
  const unsigned long steps = g.wait < 0 ? 0 : static_cast<unsigned long>(g.wait * 1e6 / WaitStepUs);
  nlohmann::ordered_json answer;
  try {
    for (unsigned long step = 0;; ++step) {
      answer = rc522d::api_call_ordered(reader.socket, command.method, params);
      // No card in the field (not one that left midway, which has a kind): --wait asks again.
      const bool none = answer.contains("error") && answer["error"].value("code", "") == "no-card" &&
                        !answer["error"].contains("kind");
      if (!none || g.wait == -2 || (g.wait != -1 && step >= steps)) break;
      picc::sleep_us(WaitStepUs);
    }
  } catch (const rc522d::ApiUnreachable &e) {
    print_failure("reader", e.what(), "rc522-card --direct uses the bus itself once the service is stopped", g.json);
    return 1;
  }
  if (answer.contains("error")) {
    const auto &e = answer["error"];
    const std::string code = e.value("code", "");
    if (code == "invalid-params")  // rc522-card checked its arguments: a disagreement with the service
      return usage(e.value("message", ""));
    if (code == "no-card" && !e.contains("kind")) {
      print_failure("no_card", "no card answers on " + reader.bus + " " + reader.device,
                    g.wait == -2 ? "put a card on the reader, or add --wait[=SECONDS]" : "put a card on the reader",
                    g.json);
      return 1;
    }
    print_failure(e.contains("kind") ? e.value("kind", "") : kind_of(code), e.value("message", ""), e.value("todo", ""),
                  g.json);
    return 1;
  }
  try {
    if (command.after) command.after(answer);
  } catch (const cardops::OpError &e) {
    print_failure(cardops::fault_name(e.fault()), e.what(), e.todo(), g.json);
    return 1;
  }
  for (const auto &n : answer.value("notes", nlohmann::ordered_json::array()))
    std::cerr << Program << ": note: " << n.get<std::string>() << "\n";
  if (g.json) std::cout << answer["result"].dump(2) << "\n";
  else std::cout << answer.value("text", "");
  std::cout.flush();
  return 0;
}

}  // namespace cardcli
