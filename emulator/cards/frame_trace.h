// Decodes the frames of a reader-card dialogue into one trace line each,
// e.g. "PCD -> SELECT CL1 11 22 33 44 BCC 44 CRC 51 9C" or "PICC <- NAK 4".
// Keeps the last command so that answers (and the second part of WRITE,
// value commands and authentication) can be named.
#pragma once

#include <string>

#include "air.h"

namespace sim::cards {

class FrameDecoder {
 public:
  std::string pcd(const AirFrame &frame);
  std::string picc(const AirReply &reply);

 private:
  enum class Last { Other, Request, Anticoll, Select, Auth, ReaderAnswer, Read, Write, Value };
  Last last_ = Last::Other;
};

}  // namespace sim::cards
