// rc522-card through rc522d's socket API: while the service runs and owns
// the reader, a second program on its bus would corrupt both sides' frames,
// so the commands the API serves are sent to the service, which runs the
// same operations of the card library on its own chip session; the output
// and the exit status are those of the command run directly.
#pragma once

#include <optional>
#include <string>

#include "commands.h"

namespace cardcli {

// The service's reader that rc522-card would open.
struct ServiceReader {
  std::string socket;
  std::string name;
  std::string bus, device;  // as the service names them (for the messages)
};

// The reader of the service answering on `socket` whose device is `device`
// (empty: the only reader), or nullopt (no service, or not that reader).
std::optional<ServiceReader> service_reader(const std::string &socket, const std::string &device);

// Runs the command through the service and prints what rc522-card prints;
// returns the exit status.  `params` are the access parameters (keys,
// password) of the request.
int run_via_api(const ServiceReader &reader, const ApiCommand &command, nlohmann::json params, const Globals &g);

}  // namespace cardcli
