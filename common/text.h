#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallwyn {

std::string trimSpace(std::string_view s);
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);

// A text in double quotes with backslash escapes for quotes, backslashes, control and
// non-printable characters, and invalid UTF-8 bytes written as \xNN.
std::string quote(std::string_view s);

// A list of integers written as [a b c].
std::string listText(const std::vector<int>& values);

}  // namespace tallwyn
