#pragma once

namespace tallwyn {

// In the log folder (platform::logDir): rotates the previous log to ".old", opens a fresh
// "tallwyn-link.log" and points the process-wide logger at it (and at standard error
// when `console` is set).
void setupLog(bool console);

}  // namespace tallwyn
