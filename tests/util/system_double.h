// system() of the test program: runs the real shell unless a wait status is
// queued, which lets the tests reach the stopped and the unclassified statuses
// that the C library's system() never returns.
#pragma once

#include <string>
#include <vector>

namespace system_double {

struct Result {
  int status;
  int error = 0;  // errno set along with a negative status
};

void queue(std::vector<Result> results);  // answered in order, then the real system() again
int calls();                              // system() calls since the last queue()
std::vector<std::string> commands();      // the commands passed, in order

}  // namespace system_double
