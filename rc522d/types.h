// The types every part of rc522d shares: its clocks, durations, the log sink
// and the kinds of event.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace rc522d {

using Clock = std::chrono::system_clock;   // event times, as written in events
using Steady = std::chrono::steady_clock;  // polls, timeouts, deadlines
using Millis = std::chrono::milliseconds;

// Where a part writes its log lines (the service: standard error).
using LogSink = std::function<void(const std::string &)>;

enum class EventKind { arrived, left, reader_lost, reader_back };
constexpr std::array<EventKind, 4> all_event_kinds = {EventKind::arrived, EventKind::left, EventKind::reader_lost,
                                                      EventKind::reader_back};
std::string_view event_name(EventKind kind);  // "arrived", "left", "reader-lost", "reader-back"

}  // namespace rc522d
