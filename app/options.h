#pragma once

#include <string>
#include <vector>

namespace tallwyn {

struct options {
    bool noTray = false;
    std::string allowOrigin;
    bool version = false;
    bool join = false;
    bool takeover = false;
    bool share = false;
    bool useInternetRoute = false;
    bool useInternet = false;
};

struct parseOutcome {
    enum kind { run, help, bad } what = run;
    options opts;
    std::string message;  // the problem (bad) followed by the option list, or the list (help)
};

// Parses the arguments after the program name: single or double dash, "-x=value" or
// "-x value" for the text option, "=true"/"=false" for flags, "--" or the first
// non-option ends parsing.
parseOutcome parseOptions(const std::vector<std::string>& args);

std::string usageText();

// The -allow-origin value split at commas, trimmed, empty pieces dropped.
std::vector<std::string> splitOrigins(const std::string& value);

}  // namespace tallwyn
