// A client of rc522d's socket API for our own C++ programs (rc522-card):
// one request, one answer.  Only the C library and nlohmann-json, so a
// program links it without the service's libraries.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace rc522d {

// The service's socket: $RC522D_SOCKET, else /run/rc522d/rc522d.sock.
std::string api_default_socket();

// The socket could not be reached, or closed or stalled before the answer.
class ApiUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends {"id":1,"method":METHOD,"params":PARAMS} and returns the answer
// object as the service sent it: "result" or "error" (code, message), and
// for card operations "text" and "notes" (what rc522-card prints).  Throws
// ApiUnreachable (naming the path and the system's reason).
nlohmann::json api_call(const std::string &socket_path, const std::string &method,
                        const nlohmann::json &params = nlohmann::json::object(),
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

// api_call with the answer's members in the order the service sent them
// (rc522-card prints a card operation's result as it came).
nlohmann::ordered_json api_call_ordered(const std::string &socket_path, const std::string &method,
                                        const nlohmann::json &params = nlohmann::json::object(),
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

// The service's answer to hello when one answers on the socket, else
// nullopt (no socket, nobody listening, no permission: the bus is free to
// use, or at least not held by a running service).
std::optional<nlohmann::json> api_hello(const std::string &socket_path,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The name of the service's reader on `device` (a /dev path, compared as
// given and with symbolic links resolved), or of its only reader when
// `device` is empty; nullopt when no service answers or none of its readers
// uses that device.  rc522-card asks this to know whether to go through the
// service (which owns the reader) or to the bus itself.
std::optional<std::string> api_reader_for_device(const std::string &socket_path, const std::string &device,
                                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The same reader's whole entry of the service's "readers" answer (name, bus,
// device, ...), from the same one question; nullopt as above.
std::optional<nlohmann::json> api_reader_entry(const std::string &socket_path, const std::string &device,
                                               std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace rc522d
