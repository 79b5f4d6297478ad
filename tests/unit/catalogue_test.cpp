/*
 * Tests the serial port catalogue. describePorts turns system port details into portInfo records,
 * which are checked through their JSON form. extraPorts parses a comma-separated list of extra
 * paths that may carry a USB identity. listedIn decides whether a port name from a page names a
 * listed port under a letter case rule.
 */
#include "pageserver/catalogue.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

using namespace tallwyn;

TEST(Catalogue, DescribesPortsFromTheirUSBIdentity) {
    // Fields go name, USB flag, VID, PID, serial, description, as the JSON below shows. The
    // expected output upper-cases VID and PID and fills in a chip name ("CH340") when the system
    // gives no description. It keeps a description the system gave, sets likely for the first two
    // identities but not the third, and drops empty serial and description. Non-USB ports carry no
    // vid or pid keys.
    std::vector<platform::serialPortDetails> sys = {
        {"COM5", true, "10c4", "ea60", "0001", "Silicon Labs CP210x USB to UART Bridge"},
        {"COM6", true, "1a86", "7523", "", ""},
        {"COM7", true, "2341", "0043", "ABC", "Arduino Uno"},
        {"COM1", false, "", "", "", "Communications Port"},
        {"COM9", false, "", "", "", ""},
        {"COM8", true, "10C4", "EA600", "", ""},
    };
    auto ports = describePorts(sys);
    ASSERT_EQ(ports.size(), sys.size());
    auto js = [&](size_t i) { return boost::json::serialize(toJSON(ports[i])); };
    EXPECT_EQ(
        js(0),
        R"({"name":"COM5","vid":"10C4","pid":"EA60","desc":"Silicon Labs CP210x USB to UART Bridge","likely":true,"serial":"0001","usb":true})");
    EXPECT_EQ(
        js(1),
        R"({"name":"COM6","vid":"1A86","pid":"7523","desc":"CH340","likely":true,"usb":true})");
    EXPECT_EQ(
        js(2),
        R"({"name":"COM7","vid":"2341","pid":"0043","desc":"Arduino Uno","likely":false,"serial":"ABC","usb":true})");
    EXPECT_EQ(js(3), R"({"name":"COM1","desc":"Communications Port","likely":false,"usb":false})");
    EXPECT_EQ(js(4), R"({"name":"COM9","likely":false,"usb":false})");
    // COM8's VID matches regardless of case, but its five-digit PID rules out a match.
    EXPECT_FALSE(ports[5].Likely);  // identifiers of other lengths never match
}

TEST(Catalogue, ExtraPortsFromTheEnvironment) {
    // Entries are trimmed and empty ones between commas are dropped. A "path@VID:PID" entry splits
    // into the path and a USB identity whose ids match regardless of case ("EA60").
    auto ports = extraPorts(" /dev/pts/3 ,,/tmp/board@10c4:EA60, /tmp/weird@x ");
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].name, "/dev/pts/3");
    EXPECT_FALSE(ports[0].isUSB);
    EXPECT_EQ(ports[1].name, "/tmp/board");
    EXPECT_TRUE(ports[1].isUSB);
    // Describing the parsed entry gives the chip name from its identity, since it has no
    // description of its own.
    EXPECT_EQ(describePorts({ports[1]})[0].Desc, "CP210x");
    EXPECT_EQ(ports[2].name, "/tmp/weird@x");  // no VID:PID: the whole entry is the path
    // A null text gives no ports.
    EXPECT_TRUE(extraPorts(nullptr).empty());
}

// A page may name a listed Windows port in any letter case ("com5" for COM5); Linux
// paths differ by case.
TEST(Catalogue, ListedNamesFollowTheSystemsLetterCaseRule) {
    // Only Name matters to listedIn here.
    std::vector<portInfo> ports(2);
    ports[0].Name = "COM5";
    ports[1].Name = "/dev/ttyUSB0";
    struct {
        const char* name;
        bool ignoreCase;
        bool listed;
    } cases[] = {
        {"COM5", true, true},
        {"com5", true, true},
        {"cOm5", true, true},
        {"COM50", true, false},
        {"COM5", false, true},
        {"com5", false, false},
        {"/dev/ttyUSB0", false, true},
        {"/dev/ttyusb0", false, false},
        {"/dev/ttyUSB0 ", false, false},
    };
    // The third argument picks the case rule. Names are compared whole and untrimmed, so a
    // trailing space or an extra digit fails.
    for (const auto& c : cases)
        EXPECT_EQ(listedIn(ports, c.name, c.ignoreCase), c.listed)
            << c.name << (c.ignoreCase ? " ignoring case" : "");
#ifdef _WIN32
    // Without the third argument the platform's rule applies: case is ignored on Windows and kept
    // elsewhere.
    EXPECT_TRUE(listedIn(ports, "com5"));
#else
    EXPECT_FALSE(listedIn(ports, "/dev/ttyusb0"));
#endif
}
