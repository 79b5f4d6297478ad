#pragma once

#include <filesystem>

namespace tallwyn {

// LOCALAPPDATA\TallwynLink, or the platform's fallback folder joined with TallwynLink.
std::filesystem::path logDir();

// Rotates the previous log to ".old", opens a fresh "tallwyn-link.log" and points the
// process-wide logger at it (and at standard error when `console` is set).
void setupLog(bool console);

}  // namespace tallwyn
