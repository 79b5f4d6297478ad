#pragma once

// One simulated radio board as its PC sees it: the Improv handshake, network mode, the
// control messages, and which frames it puts on the air. No input or output here; the
// simulator moves the bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lora/improv.h"

namespace tallwyn::boardsim {

// What a board reports and how it behaves; every field can be set per board.
struct boardSettings {
    enum class answerMode { answer, refuse, mute };

    std::string ip = "10.73.1.1";  // reported as the PC's address
    std::string name;              // node name; "sim-<x>-<y>" when empty
    std::string proto = "2";
    std::string full = "400";  // airtimes as reported; empty leaves them out
    std::string small = "60";
    answerMode answer = answerMode::answer;
    uint8_t refuseCode = 1;
    std::string boot;  // text sent once, right before the first answer
    int after = 1;     // answer the network-start command from this attempt on
    bool ack = true;   // answer keepalive probes

    // Applies "key=value,key=value" (a bare address is taken as ip=). Returns an error
    // text, empty on success.
    std::string apply(std::string_view text);
    // The address as four bytes, when ip is one.
    std::optional<ip4> address() const;
    std::string nodeName() const;
    int64_t fullMs() const;
    int64_t smallMs() const;
};

struct boardCounters {
    uint64_t starts = 0;      // network-start commands received
    uint64_t leaves = 0;      // leave frames received
    uint64_t keepalives = 0;  // keepalive probes received
    uint64_t acks = 0;        // acks sent
    uint64_t sent = 0;        // frames put on the air
    uint64_t received = 0;    // frames from the air delivered to the PC
    uint64_t dropped = 0;     // frames from the PC or the air thrown away
    uint64_t busy = 0;        // busy notices sent
    uint64_t lost = 0;        // frames for this board lost on the air
};

// A frame a board puts on the air.
struct radioFrame {
    bytes pkt;               // the IPv4 packet as delivered to the receiver
    bool broadcast = false;  // to every other board
    uint16_t node = 0;       // else the receiving node
};

class boardLogic {
  public:
    explicit boardLogic(boardSettings s) : cfg(std::move(s)) {}

    struct actions {
        bytes toPC;                        // in order
        std::vector<radioFrame> transmit;  // in order
    };
    // Handles bytes from the PC.
    actions fromPC(byteView data);
    // Settings changed: the attempt count starts again.
    void reset() { attempts_ = 0; }

    boardSettings cfg;
    bool netMode = false;
    boardCounters c;

  private:
    void onFrame(const bytes& f, actions& out);
    void onImprov(const improvMsg& m, actions& out);

    improvScanner scanner_;
    slipDecoder decoder_{4096};
    int attempts_ = 0;
    bool bootSent_ = false;
};

// Text with \n, \r, \t, \\ and \xHH escapes made into bytes.
std::string unescape(std::string_view s);

}  // namespace tallwyn::boardsim
