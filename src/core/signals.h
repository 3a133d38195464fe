// Process-wide signals between the window, the start-up code and the main loop.
#pragma once

#include <chrono>

namespace kelvane {

// The process was started by a self-update restart.
bool justUpdated();
void setJustUpdated();

// Raised once by the native window when the user closes it.
void raiseWindowClosed();
bool windowClosedRaised();

// Wakes the main loop early (window closed, browser exited). The wait returns at `until` at
// the latest, or as soon as a wake-up comes after it began.
void notifyMainLoop();
void waitMainLoop(std::chrono::steady_clock::time_point until);

}  // namespace kelvane
