// What keeps the virtual clock from running ahead: the program is not alone
// with the emulated desk.  A second thread, a child process that has not
// ended, or a wait on descriptors (poll, select, epoll) lives in real time;
// while any of them exists the session's clock follows the real one
// (Session::follow_real), and once they are gone it runs virtually again.
//
// company.cpp interposes the calls that start threads and processes and the
// descriptor waits; preload.cpp asks alone() before each sleep.
#pragma once

namespace sim::company {

// No thread besides the one that started the program, no child process still
// running, no descriptor wait under way.
bool alone();

}  // namespace sim::company

// Provided by preload.cpp for company.cpp.
namespace sim::preload {

// The emulation is active in this process (rc522-sim started it).
bool active();
// Looks at the company again and says whether the clock now runs virtually.
bool clock_is_virtual();
// A pause of `us` on the virtual clock, as a sleep has.
void virtual_pause(double us);

}  // namespace sim::preload
