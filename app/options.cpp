/*
 * Parses the command line against one static table of options and builds the usage listing from
 * the same table. Each table row uses a member pointer, so the parser writes any option field
 * through a single path. parseOptions stops at the first non-option or "--". It returns at once on
 * help or on the first error.
 */
#include "app/options.h"

#include <optional>

#include "common/text.h"

namespace tallwyn {

namespace {

// In every row, exactly one of flag or text is set, and isText tells which one.
struct optionDef {
    const char* name;
    bool isText;
    const char* help;
    bool options::*flag;
    std::string options::*text;
};

const std::vector<optionDef>& optionTable() {
    // In name order, as the listing shows them.
    static const std::vector<optionDef> table = {
        {"allow-origin", true, "extra page origins or hosts to accept, comma separated", nullptr,
         &options::allowOrigin},
        {"join", false, "join the LoRa network at start (needs administrator rights)",
         &options::join, nullptr},
        {"no-tray", false, "run without a tray icon, logging to the console", &options::noTray,
         nullptr},
        {"share", false, "with -join: share this PC's internet with the LoRa network",
         &options::share, nullptr},
        {"takeover", false, "replace a running instance (used by the elevated relaunch)",
         &options::takeover, nullptr},
        {"use-internet", false,
         "with -join: route this PC's internet through the network's gateway once one is heard",
         &options::useInternet, nullptr},
        {"use-internet-route", false,
         "with -use-internet: route ALL traffic through the gateway instead of setting the system "
         "proxy (background traffic will saturate the link)",
         &options::useInternetRoute, nullptr},
        {"version", false, "print the version and exit", &options::version, nullptr},
    };
    return table;
}

std::optional<bool> parseBool(const std::string& v) {
    // Only these spellings are accepted; anything else, including an empty value, is an error.
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
        return false;
    return std::nullopt;
}

}  // namespace

std::string usageText() {
    std::string out = "Usage of tallwyn-link:\n";
    for (const auto& o : optionTable()) {
        out += "  -";
        out += o.name;
        if (o.isText) out += " string";
        out += "\n    \t";
        out += o.help;
        out += "\n";
    }
    return out;
}

parseOutcome parseOptions(const std::vector<std::string>& args) {
    parseOutcome r;
    // Each error returns a copy of r with the problem and the usage listing. Options parsed before
    // the error are kept in that copy.
    auto bad = [&](std::string problem) {
        r.what = parseOutcome::bad;
        r.message = problem + "\n" + usageText();
        return r;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty argument, a lone "-" or any word without a leading dash ends parsing. Later
        // arguments are then ignored.
        if (a.size() < 2 || a[0] != '-') break;
        // "-join" and "--join" are treated alike.
        size_t dashes = (a[1] == '-') ? 2 : 1;
        if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
        std::string body = a.substr(dashes);
        // Rejects forms such as "---x" and "-=x".
        if (body.empty() || body[0] == '-' || body[0] == '=') return bad("bad flag syntax: " + a);
        std::string name = body;
        std::optional<std::string> value;
        // The split happens at the first '=', so "-allow-origin=a=b" gives the value "a=b".
        if (size_t eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }
        // Help wins even over later bad arguments, and "-h=anything" also counts as help.
        if (name == "h" || name == "help") {
            r.what = parseOutcome::help;
            r.message = usageText();
            return r;
        }
        const optionDef* def = nullptr;
        for (const auto& o : optionTable())
            if (name == o.name) def = &o;
        if (!def) return bad("flag provided but not defined: -" + name);
        if (def->isText) {
            if (!value) {
                // The text option as the last argument has no value and is an error.
                if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
                // The next argument is taken as the value even if it starts with a dash.
                value = args[++i];
            }
            r.opts.*(def->text) = *value;
        } else if (value) {
            auto b = parseBool(*value);
            if (!b)
                return bad("invalid boolean value " + quote(*value) + " for -" + name +
                           ": parse error");
            r.opts.*(def->flag) = *b;
        } else {
            r.opts.*(def->flag) = true;
        }
    }
    return r;
}

// For example, " a, ,b " gives {"a", "b"}.
std::vector<std::string> splitOrigins(const std::string& value) {
    std::vector<std::string> out;
    for (const auto& piece : split(value, ',')) {
        std::string t = trimSpace(piece);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

}  // namespace tallwyn
