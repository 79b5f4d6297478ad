// A long run of the userspace gateway without radio. Injected packets hold 64 flows open
// against loopback servers standing in for the internet: half of them for the whole run,
// the other half replaced round after round (TCP closed by a peer FIN, a server close, a
// peer reset or a server reset; UDP left to fall idle). Whenever all 64 are open, one TCP
// and one UDP attempt more must be refused. Every byte both ways is checked against the
// stream it belongs to. Memory, descriptors and lwIP's connection lists are watched and
// must not grow; after close nothing may be left open.
//
//   gateway_soak [--minutes M]     (or TALLWYN_LONG_MINUTES=M; default 10)
//
// Prints its figures and exits 0 only when every check held.

#include <malloc.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "sharing/gateway.h"
#include "tests/sharing/gwpeer.h"

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/udp.h"
}

using namespace tallwyn;
using namespace tallwyn::testpkt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using sclock = std::chrono::steady_clock;

namespace {

// The source of every injected packet; onPacket records a fault for any packet from the gateway
// addressed elsewhere.
const ip4 peerAddr{10, 73, 1, 2};
// Destinations the peers name: TCP flows pick a site by serial % 2 and a port by serial % 3, UDP
// flows a site and port by serial % 2. The dial hook in run counts any dial outside these pairs as
// bad.
const ip4 sites[] = {{203, 0, 113, 5}, {198, 51, 100, 7}};
const uint16_t tcpPorts[] = {80, 443, 8080};
const uint16_t udpPorts[] = {53, 123};
// TCP flows that closeSome never closes; only the remaining slots turn over from round to round.
constexpr int anchorCount = 32;
// The gateway's flow limit: openAll fills exactly this many slots, and probeLimit expects a
// further TCP and UDP attempt to be refused.
constexpr int slotCount = gateway::maxFlows;
// The MSS the peers use: onTcp faults a SYN-ACK that does not carry this value, and pump never
// puts more than this many bytes in one segment.
constexpr uint32_t peerMss = 190;
// The largest rise in resident memory, from the half-time sample to any later one, that finish
// still reports as flat.
constexpr long rssBoundKiB = 1024;
// Short enough that idle UDP flows leave within a round; the length itself is not what
// this run looks at.
constexpr auto udpIdle = 1000ms;
// How long a peer goes without progress and without sending before retransmit acts for it.
constexpr auto retransmitAfter = 1000ms;
constexpr auto sampleEvery = 5s;
// Wait limit for each step of a round; when it runs out, that step records a fault and run stops
// the loop.
constexpr auto phaseLimit = 30s;

// Byte i of a flow's stream; dir 0 peer to internet, 1 back, 2 and 3 the same for UDP.
// Depending on the offset, a byte lost, doubled or moved shows.
uint8_t streamByte(uint64_t serial, int dir, uint64_t i) {
    // Serial, offset and direction are mixed into one 64-bit word and its low byte is kept, so the
    // same offset differs between flows and directions. Both ends compute the bytes independently,
    // so no copy of what was sent is kept. UDP callers pass the datagram number shifted left 12
    // bits, or-ed with the byte index, as the offset.
    uint64_t x = serial * 0x9E3779B97F4A7C15ull ^ (i + 1) * 0xC2B2AE3D27D4EB4Full ^
                 static_cast<uint64_t>(dir) << 56;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return static_cast<uint8_t>(x);
}

// The peer's stream starts with its serial so that the server knows the flow.
uint8_t upByte(uint64_t serial, uint64_t i) {
    // Bytes 0 to 7 are the serial, most significant first; serial 5 gives seven zero bytes, then
    // 5. From offset 8 on, the stream uses the absolute offset, so the header counts toward it
    // just as serverConn::got does.
    return i < 8 ? static_cast<uint8_t>(serial >> (8 * (7 - i))) : streamByte(serial, 0, i);
}

long heapKiB() {
    // Bytes allocated through glibc's malloc and still in use, in KiB; sampled beside resident
    // memory so the two can be compared in the report.
    return static_cast<long>(mallinfo2().uordblks / 1024);
}

struct fdCounts {
    int all = 0;
    int sockets = 0;
};
// Each entry of /proc/self/fd is counted, and those whose link target starts with socket: are
// counted again as sockets. The error_code overloads keep a failed listing or readlink from
// throwing; an entry whose link cannot be read is left out of the socket count only.
fdCounts openFds() {
    fdCounts c;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        c.all++;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) c.sockets++;
    }
    return c;
}

struct lwipCounts {
    int active = 0, timeWait = 0, listening = 0, udp = 0;
};
// Walks lwIP's global PCB lists directly, which is why the private header is included; finish
// requires all four counts to be zero after the gateway closes.
lwipCounts lwipLists() {
    lwipCounts c;
    for (tcp_pcb* p = tcp_active_pcbs; p; p = p->next) c.active++;
    for (tcp_pcb* p = tcp_tw_pcbs; p; p = p->next) c.timeWait++;
    for (tcp_pcb_listen* p = tcp_listen_pcbs.listen_pcbs; p; p = p->next) c.listening++;
    for (udp_pcb* p = udp_pcbs; p; p = p->next) c.udp++;
    return c;
}

// How a non-anchor flow ends: closeSome picks one of the four TCP ways at random, and UDP flows
// always end by falling idle. closed_ counts each way for the report.
enum class closeWay { peerFin, serverClose, peerRst, serverRst, udpIdle };
const char* wayName(closeWay w) {
    switch (w) {
        case closeWay::peerFin:
            return "peer FIN";
        case closeWay::serverClose:
            return "server close";
        case closeWay::peerRst:
            return "peer reset";
        case closeWay::serverRst:
            return "server reset";
        case closeWay::udpIdle:
            return "UDP idle";
    }
    return "?";
}

class soak;

// The internet end of one TCP flow.
struct serverConn : std::enable_shared_from_this<serverConn> {
    soak* owner;
    asio::ip::tcp::socket s;
    std::array<uint8_t, 4096> rbuf{};
    std::vector<uint8_t> wbuf;
    uint64_t got = 0;  // stream bytes read, header included
    uint64_t serial = 0;
    // Down-stream bytes already written and bytes asked for; exchange raises toWrite through
    // write, and pump writes the difference.
    uint64_t written = 0, toWrite = 0;
    // Set while an async_write is pending, so pump never starts a second write over the same wbuf.
    bool writing = false;
    bool ended = false;                    // closed by us, or the gateway's end seen
    std::optional<bool> closeWhenWritten;  // reset when true

    serverConn(soak* o, asio::ip::tcp::socket so) : owner(o), s(std::move(so)) {}
    void read();
    void onRead(boost::system::error_code ec, size_t n);
    void write(uint64_t n);
    void pump();
    void closeNow(bool reset);
};

// The peer end of one TCP flow: a hand-driven sender and receiver whose segments are injected into
// the gateway and whose state onTcp advances from the gateway's replies.
struct tcpPeer {
    uint64_t serial = 0;
    uint16_t port = 0;
    ip4 dst{};
    uint16_t dport = 0;
    bool anchor = false;
    int life = 0;  // rounds left before it closes
    uint32_t iss = 0, irs = 0;
    bool established = false, rst = false, gotFin = false, finSent = false, finAcked = false;
    // Offsets in the stream, whose first byte has sequence number iss + 1.
    uint32_t upQueued = 8, upSent = 0, upAcked = 0, upMax = 0;
    uint32_t wnd = 0;
    // downGot is the length of the down stream received in order; downQueued is how much the
    // server was asked to write.
    uint32_t downGot = 0, downQueued = 0;
    sclock::time_point lastSend{}, lastProgress{};
    std::shared_ptr<serverConn> srv;
    std::optional<closeWay> closing;

    // The gateway's SYN and, once seen, its FIN each take one sequence number: irs 1000 with 300
    // bytes and a FIN gives 1302.
    uint32_t rcvNxt() const { return irs + 1 + downGot + (gotFin ? 1 : 0); }
    uint32_t seqAt(uint32_t off) const { return iss + 1 + off; }
};

// sent numbers the next datagram and replies the number the next reply must carry, so replies must
// come one per datagram and in order. idle stops periodic's keep-alive sends.
struct udpPeer {
    uint64_t serial = 0;
    uint16_t port = 0;
    ip4 dst{};
    uint16_t dport = 0;
    int life = 0;
    uint32_t sent = 0, replies = 0;
    bool idle = false;
    sclock::time_point lastSend{};
};

// A SYN sent while every slot is taken; reset becomes true once the matching RST-ACK reaches its
// source port.
struct probe {
    uint32_t seq = 0;
    ip4 dst{};
    uint16_t dport = 0;
    bool reset = false;
};

class soak {
  public:
    explicit soak(double minutes) : minutes_(minutes) {}
    int run();

    // Called by the server connections.
    void link(const std::shared_ptr<serverConn>& c);
    // Counts every fault but keeps only the first 20 texts for the report; any fault makes run
    // return 1.
    void fault(const std::string& what) {
        faults_++;
        if (faultTexts_.size() < 20) faultTexts_.push_back(what);
    }
    uint64_t upVerified = 0, downVerified = 0;
    // Accepted server connections that have not yet read a full serial header; checkDescriptors
    // waits for this set to empty.
    std::set<std::shared_ptr<serverConn>> unlinked;

  private:
    double minutes_;
    asio::io_context io_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::optional<asio::ip::udp::socket> udpServer_;
    std::array<uint8_t, 4096> udpBuf_{};
    asio::ip::udp::endpoint udpFrom_;
    std::unique_ptr<gateway> gw_;
    // A fixed seed, so lives, initial sequence numbers, close ways and burst sizes repeat from run
    // to run, while timing still varies.
    std::mt19937_64 rng_{20261215};

    // TCP and UDP peers are keyed by the peer's source port, which is the destination port of the
    // gateway's packets to them. bySerial_ holds non-owning pointers into tcp_ for link, and both
    // are erased together.
    std::map<uint16_t, std::unique_ptr<tcpPeer>> tcp_;
    std::map<uint64_t, tcpPeer*> bySerial_;
    std::map<uint16_t, std::unique_ptr<udpPeer>> udp_;
    std::map<uint16_t, probe> probes_;
    uint64_t nextSerial_ = 1;
    // Flow ports wrap within 20000 to 58999 and probe ports within 60000 to 64999, so a probe
    // never shares a port with a flow.
    uint16_t nextPort_ = 20000;
    uint16_t nextProbe_ = 60000;

    uint64_t faults_ = 0;
    std::vector<std::string> faultTexts_;
    uint64_t dials_ = 0, badDials_ = 0;
    uint64_t tcpOpened_ = 0, udpOpened_ = 0;
    std::map<closeWay, uint64_t> closed_;
    uint64_t tcpProbes_ = 0, tcpProbeResets_ = 0, udpProbes_ = 0;
    uint64_t synRetx_ = 0, dataRetx_ = 0, windowProbes_ = 0, strays_ = 0, outOfOrder_ = 0;
    uint64_t udpUpVerified_ = 0, udpDownVerified_ = 0;
    uint64_t rounds_ = 0;

    struct sample {
        double at;
        long rss, heap;
    };
    std::vector<sample> samples_;
    sclock::time_point start_{}, lastSample_{}, lastRetx_{}, lastReport_{};
    // Descriptors open after the loopback servers are bound but before the gateway exists; finish
    // requires a return to exactly this.
    fdCounts baseFds_{};

    // ---- driving the io_context

    void periodic();
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // The predicate never holds, so this always runs the loop for the full time d, handlers and
    // periodic work included.
    void settle(std::chrono::milliseconds d) {
        runUntil([] { return false; }, d);
    }

    // ---- the peers

    void inject(bytes p) { gw_->inject(std::move(p)); }
    uint16_t takePort() {
        uint16_t p = nextPort_++;
        if (nextPort_ >= 59000) nextPort_ = 20000;
        return p;
    }
    void openTcp(bool anchor);
    void openUdp();
    // Also resets lastSend, from which retransmit times the next SYN.
    void sendSyn(tcpPeer& f) {
        inject(tcpSeg(peerAddr, f.port, f.dst, f.dport, f.iss, 0, SYN, {}, true));
        f.lastSend = sclock::now();
    }
    // A pure ACK at the current send position, one past the FIN once that is sent. It leaves
    // lastSend alone, so retransmit timing follows data and FIN segments only.
    void sendAck(tcpPeer& f) {
        inject(tcpSeg(peerAddr, f.port, f.dst, f.dport, f.seqAt(f.upSent + (f.finSent ? 1 : 0)),
                      f.rcvNxt(), ACK));
    }
    void pump(tcpPeer& f, bool force = false);
    void sendUdp(udpPeer& u);
    // Reassembly state for one IP identification: the header from the fragment at offset 0, the
    // payload length from the last fragment, and the payloads keyed by offset.
    struct partial {
        bytes header;
        size_t total = 0;
        std::map<size_t, bytes> pieces;
    };
    std::map<uint16_t, partial> partials_;
    uint64_t fragments_ = 0;
    std::optional<bytes> reassemble(const bytes& b);
    void onPacket(const bytes& frame);
    void onTcp(const parsed& p);
    void onUdp(const parsed& p);
    void retransmit();
    void serveUdp();

    // ---- rounds

    bool openAll();
    bool probeLimit();
    bool exchange();
    bool closeSome();
    bool checkDescriptors();
    void finish(bool ranToEnd);

    size_t openTcpFlows() const { return tcp_.size(); }
};

// ---- server connections

void serverConn::read() {
    // Exactly one read is pending at a time; onRead arms the next.
    s.async_read_some(asio::buffer(rbuf),
                      [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                          self->onRead(ec, n);
                      });
}

void serverConn::onRead(boost::system::error_code ec, size_t n) {
    if (ended) return;
    // A read error or end of stream means the gateway closed or reset its side. Erasing from
    // unlinked matters only if the header never completed; for a linked connection it changes
    // nothing.
    if (ec) {
        ended = true;
        boost::system::error_code ignored;
        s.close(ignored);
        owner->unlinked.erase(shared_from_this());
        return;
    }
    for (size_t k = 0; k < n; ++k, ++got) {
        if (got < 8) {
            serial = serial << 8 | rbuf[k];
            // The eighth byte completes the serial, and the connection is handed to its flow.
            if (got == 7) owner->link(shared_from_this());
            continue;
        }
        // A wrong byte records a fault once and leaves the rest of this read unchecked; the
        // connection keeps reading.
        if (rbuf[k] != streamByte(serial, 0, got)) {
            owner->fault("flow " + std::to_string(serial) + ": server read a wrong byte at " +
                         std::to_string(got));
            break;
        }
        owner->upVerified++;
    }
    read();
}

void serverConn::write(uint64_t n) {
    toWrite += n;
    pump();
}

// Writes the down stream one chunk of at most 4096 bytes at a time; the completion handler adds
// what was written and calls pump again. When everything asked for is written and closeWhenWritten
// is set, it closes, resetting if the value is true.
void serverConn::pump() {
    if (ended || writing) return;
    if (written == toWrite) {
        if (closeWhenWritten) closeNow(*closeWhenWritten);
        return;
    }
    // With toWrite 5000 and written 4096, the next chunk is 904 bytes, generated from offset 4096
    // on.
    size_t n = static_cast<size_t>(std::min<uint64_t>(4096, toWrite - written));
    wbuf.resize(n);
    for (size_t k = 0; k < n; ++k) wbuf[k] = streamByte(serial, 1, written + k);
    writing = true;
    asio::async_write(s, asio::buffer(wbuf),
                      [self = shared_from_this()](boost::system::error_code ec, size_t m) {
                          self->writing = false;
                          if (ec) {
                              // After ended, the socket was closed on purpose, so a failing write
                              // is expected and is not a fault.
                              if (!self->ended)
                                  self->owner->fault("flow " + std::to_string(self->serial) +
                                                     ": server write failed: " + ec.message());
                              return;
                          }
                          self->written += m;
                          self->pump();
                      });
}

void serverConn::closeNow(bool reset) {
    if (ended) return;
    ended = true;
    boost::system::error_code ec;
    // A linger of zero seconds makes close abort the connection with a reset instead of a FIN.
    if (reset) s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
}

void soak::link(const std::shared_ptr<serverConn>& c) {
    // Erased first, so even a serial that no peer has stops counting as unlinked; the fault
    // records it.
    unlinked.erase(c);
    auto it = bySerial_.find(c->serial);
    if (it == bySerial_.end()) {
        fault("server connection for unknown flow " + std::to_string(c->serial));
        return;
    }
    it->second->srv = c;
}

// ---- the peers

void soak::openTcp(bool anchor) {
    // Destination and port follow from the serial: serial 7 goes to sites[1] on port tcpPorts[1],
    // 443. A life of 1 to 3 rounds counts only for non-anchors, and the initial sequence number is
    // random.
    auto f = std::make_unique<tcpPeer>();
    f->serial = nextSerial_++;
    f->port = takePort();
    f->dst = sites[f->serial % 2];
    f->dport = tcpPorts[f->serial % 3];
    f->anchor = anchor;
    f->life = 1 + static_cast<int>(rng_() % 3);
    f->iss = static_cast<uint32_t>(rng_());
    sendSyn(*f);
    bySerial_[f->serial] = f.get();
    tcp_[f->port] = std::move(f);
    tcpOpened_++;
}

void soak::openUdp() {
    auto u = std::make_unique<udpPeer>();
    u->serial = nextSerial_++;
    u->port = takePort();
    u->dst = sites[u->serial % 2];
    u->dport = udpPorts[u->serial % 2];
    u->life = 1 + static_cast<int>(rng_() % 3);
    sendUdp(*u);
    udp_[u->port] = std::move(u);
    udpOpened_++;
}

// A datagram: 'U', the serial, its number, then filler from the flow's stream.
void soak::sendUdp(udpPeer& u) {
    // Filler of 1 to 200 bytes after a 13-byte header: 'U', the serial in bytes 1 to 8 and the
    // number in bytes 9 to 12, both most significant first.
    size_t fill = 1 + rng_() % 200;
    std::string d(13 + fill, '\0');
    d[0] = 'U';
    for (int i = 0; i < 8; ++i) d[1 + i] = static_cast<char>(u.serial >> (8 * (7 - i)));
    for (int i = 0; i < 4; ++i) d[9 + i] = static_cast<char>(u.sent >> (8 * (3 - i)));
    for (size_t k = 0; k < fill; ++k)
        d[13 + k] = static_cast<char>(streamByte(u.serial, 2, uint64_t(u.sent) << 12 | k));
    u.sent++;
    u.lastSend = sclock::now();
    inject(udpDgram(peerAddr, u.port, u.dst, u.dport, d));
}

// Sends what the gateway's window allows; force sends one segment past a closed window,
// as a sender probes it.
void soak::pump(tcpPeer& f, bool force) {
    // Nothing goes out before the SYN-ACK or after a reset in either direction.
    if (!f.established || f.rst) return;
    while (f.upSent < f.upQueued) {
        uint32_t inflight = f.upSent - f.upAcked;
        uint32_t room = f.wnd > inflight ? f.wnd - inflight : 0;
        if (room == 0 && !force) break;
        // The segment is the smallest of the MSS, what remains queued and the window room, with
        // room raised to at least 1 so a forced probe sends one byte into a closed window. With a
        // window of 500 and 400 in flight, 100 bytes go.
        uint32_t n = std::min({peerMss, f.upQueued - f.upSent, std::max<uint32_t>(room, 1)});
        std::string d(n, '\0');
        for (uint32_t k = 0; k < n; ++k) d[k] = static_cast<char>(upByte(f.serial, f.upSent + k));
        inject(
            tcpSeg(peerAddr, f.port, f.dst, f.dport, f.seqAt(f.upSent), f.rcvNxt(), ACK | PSH, d));
        f.upSent += n;
        // upSent can move back on a retransmit, so upMax keeps the furthest point, and
        // acknowledgements beyond it are ignored.
        f.upMax = std::max(f.upMax, f.upSent);
        f.lastSend = sclock::now();
        force = false;
    }
    // The peer's FIN goes only for a peer-FIN close and only once all data is acknowledged, at the
    // sequence number after the last byte.
    if (f.closing == closeWay::peerFin && !f.finSent && f.upAcked == f.upQueued) {
        inject(
            tcpSeg(peerAddr, f.port, f.dst, f.dport, f.seqAt(f.upQueued), f.rcvNxt(), ACK | FIN));
        f.finSent = true;
        f.lastSend = sclock::now();
    }
}

// Fragments (UDP replies longer than the link's MTU allows) are put back together as a
// peer's stack would; the checks apply to the whole datagram.
std::optional<bytes> soak::reassemble(const bytes& b) {
    if (b.size() < 20) return b;
    size_t ihl = static_cast<size_t>(b[0] & 0x0F) * 4;
    uint16_t frag = static_cast<uint16_t>(b[6] << 8 | b[7]);
    // In IPv4 the 0x2000 bit is More Fragments and the low 13 bits give the offset in units of 8
    // bytes; a packet with neither is returned as it is.
    bool more = frag & 0x2000;
    size_t offset = static_cast<size_t>(frag & 0x1FFF) * 8;
    if (!more && offset == 0) return b;
    fragments_++;
    if (ihl < 20 || b.size() < ihl) {
        fault("the gateway sent a malformed fragment");
        return std::nullopt;
    }
    auto id = static_cast<uint16_t>(b[4] << 8 | b[5]);
    // Keyed by the identification field alone; a datagram waits here until its first and last
    // fragments and everything between have come.
    partial& r = partials_[id];
    if (offset == 0) r.header.assign(b.begin(), b.begin() + static_cast<long>(ihl));
    // The last fragment fixes the payload length: at offset 1480 with 600 payload bytes, the total
    // is 2080.
    if (!more) r.total = offset + b.size() - ihl;
    r.pieces[offset] = bytes(b.begin() + static_cast<long>(ihl), b.end());
    if (r.header.empty() || !r.total) return std::nullopt;
    bytes whole = r.header;
    for (auto& [at, piece] : r.pieces) {
        // The pieces must follow each other from offset 0 without gap or overlap; otherwise the
        // datagram keeps waiting for more fragments.
        if (at != whole.size() - r.header.size()) return std::nullopt;
        whole.insert(whole.end(), piece.begin(), piece.end());
    }
    if (whole.size() - r.header.size() != r.total) return std::nullopt;
    partials_.erase(id);
    // The whole datagram gets its new total length, cleared flags and offset, and a fresh header
    // checksum, so parse and the checks see an ordinary packet.
    whole[2] = static_cast<uint8_t>(whole.size() >> 8);
    whole[3] = static_cast<uint8_t>(whole.size());
    whole[6] = whole[7] = whole[10] = whole[11] = 0;
    size_t hl = static_cast<size_t>(whole[0] & 0x0F) * 4;
    uint16_t sum = testpkt::finish(sum16(whole.data(), hl));
    whole[10] = static_cast<uint8_t>(sum >> 8);
    whole[11] = static_cast<uint8_t>(sum);
    return whole;
}

void soak::onPacket(const bytes& frame) {
    // Summing a correct header together with its own checksum makes this zero; every frame is
    // checked, fragments included.
    if (frame.size() >= 20 &&
        testpkt::finish(sum16(frame.data(), static_cast<size_t>(frame[0] & 0x0F) * 4)) != 0)
        fault("the gateway sent a packet with a wrong header checksum");
    // Applied to each packet as sent, before reassembly.
    if (frame.size() > gateway::mtu) fault("the gateway sent a packet over its MTU");
    auto whole = reassemble(frame);
    if (!whole) return;
    const bytes& b = *whole;
    auto p = parse(b);
    if (!p || (p->proto != 6 && p->proto != 17)) {
        fault("the gateway sent a packet that is neither TCP nor UDP");
        return;
    }
    // A wrong checksum is recorded, but the packet is still handled so the flow can go on.
    if (!p->checksumsOK)
        fault("the gateway sent a packet with a wrong checksum: proto " + std::to_string(p->proto) +
              " flags " + std::to_string(p->flags) + " length " + std::to_string(b.size()) +
              " to port " + std::to_string(p->dport));
    if (p->dst != peerAddr) fault("the gateway sent a packet to another address");
    if (p->proto == 6)
        onTcp(*p);
    else
        onUdp(*p);
}

void soak::onTcp(const parsed& p) {
    // Probe ports are checked first. Only an RST-ACK that acknowledges the probe's SYN (seq + 1)
    // and comes from the probed address and port counts, and repeated resets are counted once.
    if (auto pr = probes_.find(p.dport); pr != probes_.end()) {
        probe& q = pr->second;
        if ((p.flags & RST) && (p.flags & ACK) && p.ack == q.seq + 1 && p.src == q.dst &&
            p.sport == q.dport) {
            if (!q.reset) tcpProbeResets_++;
            q.reset = true;
        } else {
            fault("an attempt over the limit got something other than a reset");
        }
        return;
    }
    auto it = tcp_.find(p.dport);
    // Packets for ports with no flow, such as flows already closed or probes already erased, are
    // counted as strays, not faults.
    if (it == tcp_.end()) {
        strays_++;
        return;
    }
    tcpPeer& f = *it->second;
    if (p.src != f.dst || p.sport != f.dport) {
        fault("flow " + std::to_string(f.serial) + ": a packet from the wrong address");
        return;
    }
    auto now = sclock::now();
    if (p.flags & RST) {
        f.rst = true;
        return;
    }
    // A repeated SYN-ACK only gets another ACK; the receive start and window come from the first
    // one.
    if ((p.flags & (SYN | ACK)) == (SYN | ACK)) {
        if (p.ack != f.iss + 1 || p.mss != peerMss)
            fault("flow " + std::to_string(f.serial) + ": bad SYN-ACK");
        if (!f.established) {
            f.established = true;
            f.irs = p.seq;
            f.wnd = p.wnd;
            f.lastProgress = now;
        }
        sendAck(f);
        pump(f);
        return;
    }
    if (!f.established) return;
    if (p.flags & ACK) {
        // Acknowledgement to stream offset: with iss 100, ack 109 gives offset 8, the header
        // acknowledged. An ack below iss + 1 wraps to a huge offset and fails the upMax test
        // below.
        uint32_t off = p.ack - f.iss - 1;
        // An ack one past the data acknowledges the FIN; it is then treated as acknowledging all
        // data.
        if (f.finSent && off == f.upQueued + 1) {
            f.finAcked = true;
            off = f.upQueued;
        }
        if (off <= f.upMax) {
            if (off > f.upAcked) {
                f.upAcked = off;
                f.lastProgress = now;
            }
            // After a go-back, an acknowledgement beyond upSent moves upSent up, so acknowledged
            // bytes are not sent again.
            if (f.upSent < f.upAcked) f.upSent = f.upAcked;
            f.wnd = p.wnd;
        }
    }
    bool answer = false;
    if (!p.data.empty() || (p.flags & FIN)) {
        uint32_t off = p.seq - f.irs - 1;
        uint32_t len = static_cast<uint32_t>(p.data.size());
        // A segment beyond what has come in order is dropped, not buffered, and the gateway must
        // send the gap again; the report shows these as gaps.
        if (off > f.downGot) {
            outOfOrder_++;
        } else if (!f.gotFin && off + len > f.downGot) {
            for (uint32_t k = f.downGot - off; k < len; ++k) {
                if (static_cast<uint8_t>(p.data[k]) != streamByte(f.serial, 1, off + k)) {
                    fault("flow " + std::to_string(f.serial) + ": peer read a wrong byte at " +
                          std::to_string(off + k));
                    break;
                }
                downVerified++;
            }
            f.downGot = off + len;
            f.lastProgress = now;
        }
        // A FIN counts only at the end of what came in order, and it must follow every byte the
        // server was asked to write.
        if ((p.flags & FIN) && !f.gotFin && off + len == f.downGot) {
            f.gotFin = true;
            if (f.downGot != f.downQueued)
                fault("flow " + std::to_string(f.serial) + ": FIN after " +
                      std::to_string(f.downGot) + " of " + std::to_string(f.downQueued) + " bytes");
            // The peer closes its own side in turn.
            if (f.closing == closeWay::serverClose && !f.finSent) {
                // The FIN carries the acknowledgement of the gateway's FIN, so the separate ACK
                // below is skipped.
                inject(tcpSeg(peerAddr, f.port, f.dst, f.dport, f.seqAt(f.upQueued), f.rcvNxt(),
                              ACK | FIN));
                f.finSent = true;
                f.lastSend = now;
                pump(f);
                return;
            }
        }
        // Every segment with data or a FIN is acknowledged, duplicates and out-of-order ones
        // included, so the gateway sees duplicate ACKs for gaps.
        answer = true;
    }
    if (answer) sendAck(f);
    pump(f);
}

void soak::onUdp(const parsed& p) {
    auto it = udp_.find(p.dport);
    if (it == udp_.end()) {
        strays_++;
        return;
    }
    udpPeer& u = *it->second;
    const std::string& d = p.data;
    if (p.src != u.dst || p.sport != u.dport || d.size() < 13 || d[0] != 'D') {
        fault("UDP flow " + std::to_string(u.serial) + ": an unexpected reply");
        return;
    }
    uint64_t serial = 0;
    uint32_t n = 0;
    for (int i = 0; i < 8; ++i) serial = serial << 8 | static_cast<uint8_t>(d[1 + i]);
    for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<uint8_t>(d[9 + i]);
    // The number must equal the replies so far, so a lost, doubled or reordered reply records a
    // fault; replies does not advance then.
    bool ok = serial == u.serial && n == u.replies;
    for (size_t k = 13; ok && k < d.size(); ++k)
        ok = static_cast<uint8_t>(d[k]) == streamByte(serial, 3, uint64_t(n) << 12 | (k - 13));
    if (!ok) {
        fault("UDP flow " + std::to_string(u.serial) + ": reply " + std::to_string(n) +
              " differs (expected number " + std::to_string(u.replies) + ")");
        return;
    }
    u.replies++;
    udpDownVerified_++;
}

// The internet side of UDP: answers each datagram with the matching one of the down stream.
void soak::serveUdp() {
    // One receive is pending at a time and is re-armed after each datagram; an error, as when run
    // closes the socket, ends the chain.
    udpServer_->async_receive_from(
        asio::buffer(udpBuf_), udpFrom_, [this](boost::system::error_code ec, size_t n) {
            if (ec) return;
            const uint8_t* d = udpBuf_.data();
            uint64_t serial = 0;
            uint32_t num = 0;
            bool ok = n >= 13 && d[0] == 'U';
            if (ok) {
                for (int i = 0; i < 8; ++i) serial = serial << 8 | d[1 + i];
                for (int i = 0; i < 4; ++i) num = num << 8 | d[9 + i];
                for (size_t k = 13; ok && k < n; ++k)
                    ok = d[k] == streamByte(serial, 2, uint64_t(num) << 12 | (k - 13));
            }
            if (!ok) {
                fault("UDP server read a wrong datagram");
            } else {
                udpUpVerified_++;
                // The reply keeps the length, serial and number of the request, with filler from
                // direction 3; the shared_ptr held by the send handler keeps the buffer alive
                // until the send completes.
                auto reply = std::make_shared<std::vector<uint8_t>>(d, d + n);
                (*reply)[0] = 'D';
                for (size_t k = 13; k < n; ++k)
                    (*reply)[k] = streamByte(serial, 3, uint64_t(num) << 12 | (k - 13));
                udpServer_->async_send_to(asio::buffer(*reply), udpFrom_,
                                          [reply](boost::system::error_code, size_t) {});
            }
            serveUdp();
        });
}

// What a peer's TCP does when nothing comes back: resend its SYN, go back to the last
// acknowledged byte, or probe a closed window.
void soak::retransmit() {
    auto now = sclock::now();
    for (auto& [port, fp] : tcp_) {
        tcpPeer& f = *fp;
        if (f.rst) continue;
        // Before the SYN-ACK, the SYN is resent each time retransmitAfter passes since the last
        // send.
        if (!f.established) {
            if (now - f.lastSend > retransmitAfter) {
                synRetx_++;
                sendSyn(f);
            }
            continue;
        }
        // Both the last progress and the last send must be older than retransmitAfter before
        // anything is resent.
        if (now - f.lastProgress <= retransmitAfter || now - f.lastSend <= retransmitAfter)
            continue;
        bool unacked = f.upAcked < f.upSent || (f.finSent && !f.finAcked);
        // Go back to the last acknowledged byte and send everything again, the FIN included, since
        // finSent is cleared.
        if (unacked) {
            dataRetx_++;
            f.upSent = f.upAcked;
            f.finSent = false;
            pump(f);
        } else if (f.upSent < f.upQueued) {
            windowProbes_++;
            pump(f, true);
        }
    }
}

// ---- driving

void soak::periodic() {
    auto now = sclock::now();
    // periodic runs after every loop turn, but retransmits and UDP keep-alives run at most every
    // 250 ms.
    if (now - lastRetx_ >= 250ms) {
        lastRetx_ = now;
        retransmit();
        // A UDP flow stays open only while it is used.
        for (auto& [port, u] : udp_)
            if (!u->idle && now - u->lastSend > udpIdle / 3) sendUdp(*u);
    }
    if (now - lastSample_ >= sampleEvery) {
        lastSample_ = now;
        samples_.push_back(
            {std::chrono::duration<double>(now - start_).count(), rssKiB(), heapKiB()});
    }
    if (now - lastReport_ >= 60s) {
        lastReport_ = now;
        auto l = lwipLists();
        auto fds = openFds();
        std::printf(
            "  %5.0f s: rss %ld KiB, heap %ld KiB, flows %d, rounds %llu, lwIP active %d "
            "time-wait %d listening %d udp %d, fds %d\n",
            std::chrono::duration<double>(now - start_).count(), rssKiB(), heapKiB(),
            gw_ ? gw_->flows() : 0, static_cast<unsigned long long>(rounds_), l.active, l.timeWait,
            l.listening, l.udp, fds.all);
        std::fflush(stdout);
    }
}

// done is checked before each turn, and each turn runs at most one handler for at most 5 ms, then
// periodic. At the deadline it returns false without checking done once more.
bool soak::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = sclock::now() + limit;
    while (!done()) {
        if (sclock::now() >= deadline) return false;
        // An io_context that runs out of work stops, and must be restarted before it runs again.
        if (io_.stopped()) io_.restart();
        io_.run_one_for(5ms);
        periodic();
    }
    return true;
}

// Fills every free slot: the first time the anchors, later a mix of TCP and UDP. TCP
// flows open first (more than 32 at once wait for the peers' SYN retransmissions), then
// the UDP ones, which would otherwise fall idle meanwhile. Waits until all 64 are open
// and linked to their servers.
bool soak::openAll() {
    int anchorsOpen = 0;
    for (auto& [port, f] : tcp_) anchorsOpen += f->anchor;
    // Free slots: all 64 in the first round, later the ones closeSome emptied.
    int free = slotCount - static_cast<int>(tcp_.size() + udp_.size());
    int udpToOpen = 0;
    // Each free slot becomes an anchor until 32 exist, then UDP one time in four and TCP
    // otherwise; UDP flows are only counted here and opened after the TCP ones.
    for (int i = 0; i < free; ++i) {
        if (anchorsOpen < anchorCount) {
            openTcp(true);
            anchorsOpen++;
        } else if (rng_() % 4 == 0) {
            udpToOpen++;
        } else {
            openTcp(false);
        }
    }
    auto tcpOpen = [&] {
        for (auto& [port, f] : tcp_)
            if (!f->established || !f->srv || f->upAcked < 8) return false;
        return true;
    };
    bool ok = runUntil(tcpOpen, phaseLimit);
    for (int i = 0; ok && i < udpToOpen; ++i) openUdp();
    ok = ok && runUntil(
                   [&] {
                       for (auto& [port, u] : udp_)
                           if (u->replies == 0) return false;
                       // All UDP flows have had a reply and the gateway itself counts 64 flows.
                       return gw_->flows() == slotCount;
                   },
                   phaseLimit);
    if (!ok) {
        int established = 0, linked = 0, greeted = 0;
        for (auto& [port, f] : tcp_) {
            established += f->established;
            linked += f->srv != nullptr;
            greeted += f->upAcked >= 8;
        }
        fault("round " + std::to_string(rounds_) + ": the flows did not all open (" +
              std::to_string(gw_->flows()) + " open; TCP " + std::to_string(tcp_.size()) +
              ", established " + std::to_string(established) + ", linked " +
              std::to_string(linked) + ", greeted " + std::to_string(greeted) + ")");
    }
    return ok;
}

// With 64 open, one TCP and one UDP attempt more: a reset, a drop, both refused.
bool soak::probeLimit() {
    // Both counters are read beforehand, so exactly two new refusals and no dial must follow the
    // two attempts.
    uint64_t refusedBefore = gw_->Refused(), dialsBefore = dials_;
    uint16_t tp = nextProbe_++, up = nextProbe_++;
    if (nextProbe_ >= 65000) nextProbe_ = 60000;
    probe q;
    q.seq = static_cast<uint32_t>(rng_());
    q.dst = sites[rounds_ % 2];
    q.dport = tcpPorts[rounds_ % 3];
    probes_[tp] = q;
    // A SYN from a probe port; then a UDP datagram to sites[0] port 53, which the gateway must
    // drop and count.
    inject(tcpSeg(peerAddr, tp, q.dst, q.dport, q.seq, 0, SYN, {}, true));
    inject(udpDgram(peerAddr, up, sites[0], 53, "over"));
    tcpProbes_++;
    udpProbes_++;
    bool ok =
        runUntil([&] { return probes_[tp].reset && gw_->Refused() == refusedBefore + 2; }, 5000ms);
    // Nothing else may open meanwhile.
    settle(20ms);
    if (!ok || dials_ != dialsBefore || gw_->flows() != slotCount ||
        gw_->Refused() != refusedBefore + 2) {
        fault("round " + std::to_string(rounds_) + ": an attempt over the limit was not refused (" +
              std::to_string(gw_->Refused() - refusedBefore) + " refused, " +
              std::to_string(dials_ - dialsBefore) + " dialled)");
        ok = false;
    }
    // Erasing the probe means any later packet to its port counts as a stray.
    probes_.erase(tp);
    return ok;
}

// Every flow carries a burst each way; UDP flows one or two datagrams.
bool soak::exchange() {
    // Each flow gets up to 2999 bytes each way: the server is asked for the down part, and pump
    // sends the up part as far as the window allows.
    for (auto& [port, fp] : tcp_) {
        tcpPeer& f = *fp;
        uint32_t up = static_cast<uint32_t>(rng_() % 3000);
        uint32_t down = static_cast<uint32_t>(rng_() % 3000);
        f.upQueued += up;
        f.downQueued += down;
        f.srv->write(down);
        pump(f);
    }
    for (auto& [port, u] : udp_) {
        if (u->idle) continue;
        for (uint64_t n = 1 + rng_() % 2; n > 0; --n) sendUdp(*u);
    }
    bool ok = runUntil(
        [&] {
            for (auto& [port, f] : tcp_)
                if (f->upAcked != f->upQueued || f->srv->got != f->upQueued ||
                    f->downGot != f->downQueued)
                    return false;
            for (auto& [port, u] : udp_)
                if (u->replies != u->sent) return false;
            return true;
        },
        phaseLimit);
    if (!ok) fault("round " + std::to_string(rounds_) + ": a data exchange did not complete");
    return ok;
}

// Closes the flows whose life is over, each in its own way, and waits until the gateway
// and the servers let go of them.
bool soak::closeSome() {
    static const closeWay tcpWays[] = {closeWay::peerFin, closeWay::serverClose, closeWay::peerRst,
                                       closeWay::serverRst};
    int closing = 0;
    for (auto& [port, fp] : tcp_) {
        tcpPeer& f = *fp;
        // Anchors skip the decrement entirely, so only non-anchor lives count down.
        if (f.anchor || --f.life > 0) continue;
        closeWay w = tcpWays[rng_() % 4];
        f.closing = w;
        closed_[w]++;
        closing++;
        switch (w) {
            case closeWay::peerFin:
                // exchange left all data acknowledged, so pump sends the FIN at once.
                pump(f);
                break;
            case closeWay::serverClose:
                // Nothing remains to write, so pump closes the server socket normally right away.
                f.srv->closeWhenWritten = false;
                f.srv->pump();
                break;
            case closeWay::peerRst:
                // The peer resets at its next sequence number and stops sending; the gateway must
                // then close the server side.
                inject(tcpSeg(peerAddr, f.port, f.dst, f.dport, f.seqAt(f.upQueued), 0, RST));
                f.rst = true;
                break;
            case closeWay::serverRst:
                // The server side resets; the gateway must pass a reset on to the peer.
                f.srv->closeNow(true);
                break;
            case closeWay::udpIdle:
                break;
        }
    }
    for (auto& [port, u] : udp_) {
        // UDP lives count down every round; an idle flow stops its keep-alives and must leave the
        // gateway through its idle timeout.
        if (--u->life > 0) continue;
        u->idle = true;
        closed_[closeWay::udpIdle]++;
        closing++;
    }
    // What a finished close looks like per way: both FINs exchanged and acknowledged and the
    // server ended, the server ended after a peer reset, or a reset reached the peer after a
    // server reset.
    auto doneWith = [](const tcpPeer& f) {
        switch (*f.closing) {
            case closeWay::peerFin:
                return f.finAcked && f.gotFin && f.srv->ended;
            case closeWay::serverClose:
                return f.gotFin && f.finAcked && f.srv->ended;
            case closeWay::peerRst:
                return f.srv->ended;
            case closeWay::serverRst:
                return f.rst;
            default:
                return true;
        }
    };
    // With 20 flows closing, the gateway must come down to 44.
    int want = slotCount - closing;
    bool ok = runUntil(
        [&] {
            for (auto& [port, f] : tcp_)
                if (f->closing && !doneWith(*f)) return false;
            return gw_->flows() == want;
        },
        phaseLimit);
    if (!ok) {
        for (auto& [port, f] : tcp_)
            if (f->closing && !doneWith(*f))
                fault("round " + std::to_string(rounds_) + ": flow " + std::to_string(f->serial) +
                      " closed by " + wayName(*f->closing) + " did not end (fin " +
                      std::to_string(f->gotFin) + ", fin acked " + std::to_string(f->finAcked) +
                      ", reset " + std::to_string(f->rst) + ", server ended " +
                      std::to_string(f->srv->ended) + ")");
        fault("round " + std::to_string(rounds_) + ": " + std::to_string(gw_->flows()) +
              " flows open after closing, expected " + std::to_string(want));
    }
    // Closing flows are removed whether or not they ended in time; their serverConn objects go
    // when their last handler finishes.
    for (auto it = tcp_.begin(); it != tcp_.end();) {
        if (it->second->closing) {
            bySerial_.erase(it->second->serial);
            it = tcp_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(udp_, [](const auto& e) { return e.second->idle; });
    return ok;
}

// Open descriptors are the baseline plus two sockets per TCP flow (gateway and server)
// and one per UDP flow; anything more was left behind.
bool soak::checkDescriptors() {
    // With a baseline of 10, 40 TCP and 4 UDP flows, 94 descriptors are wanted.
    int want = baseFds_.all + 2 * static_cast<int>(tcp_.size()) + static_cast<int>(udp_.size());
    bool ok = runUntil([&] { return openFds().all == want && unlinked.empty(); }, 5000ms);
    if (!ok)
        fault("round " + std::to_string(rounds_) + ": " + std::to_string(openFds().all) +
              " descriptors open, expected " + std::to_string(want) + " (" +
              std::to_string(unlinked.size()) + " server connections never linked)");
    return ok;
}

void soak::finish(bool ranToEnd) {
    // The flows still open must end with the gateway: a reset towards each TCP peer and
    // the server side closed.
    std::vector<tcpPeer*> open;
    // Only established, unreset peers are expected to get a reset from the gateway's close.
    for (auto& [port, f] : tcp_)
        if (!f->rst && f->established) open.push_back(f.get());
    bool closed = false;
    // The gateway's close coroutine runs on io_; the completion handler sets the flag whether or
    // not it ended with an exception.
    asio::co_spawn(io_, gw_->close(), [&](std::exception_ptr) { closed = true; });
    if (!runUntil([&] { return closed; }, phaseLimit)) fault("close did not complete");
    bool ended = runUntil(
        [&] {
            for (tcpPeer* f : open)
                if (!f->srv || !f->srv->ended) return false;
            return true;
        },
        5000ms);
    if (!ended) fault("after close a server connection is still open");
    size_t resets = 0;
    for (tcpPeer* f : open) resets += f->rst;
    if (resets != open.size())
        fault("after close " + std::to_string(open.size() - resets) + " of " +
              std::to_string(open.size()) + " TCP peers got no reset");
    int flowsAfter = gw_->flows();
    if (flowsAfter != 0)
        fault("after close the gateway counts " + std::to_string(flowsAfter) + " flows");
    auto l = lwipLists();
    if (l.active + l.timeWait + l.listening + l.udp != 0)
        fault("after close lwIP still holds connections");

    // Our own ends go away; what is left must be what was there before the gateway.
    tcp_.clear();
    bySerial_.clear();
    udp_.clear();
    settle(100ms);
    auto fds = openFds();
    if (fds.all != baseFds_.all || fds.sockets != baseFds_.sockets)
        fault("after close " + std::to_string(fds.all) + " descriptors are open (" +
              std::to_string(fds.sockets) + " sockets), baseline " + std::to_string(baseFds_.all) +
              " (" + std::to_string(baseFds_.sockets) + ")");
    if (!partials_.empty()) fault("a fragmented datagram never became whole");
    // Each round refuses exactly one TCP and one UDP probe, so the gateway's total must equal the
    // probes sent.
    uint64_t refusedWant = tcpProbes_ + udpProbes_;
    if (gw_->Refused() != refusedWant)
        fault("the gateway refused " + std::to_string(gw_->Refused()) + ", expected " +
              std::to_string(refusedWant));
    // Exactly one dial per flow opened, and none to an address outside the targets.
    if (dials_ != tcpOpened_ + udpOpened_ || badDials_)
        fault("the gateway dialled " + std::to_string(dials_) + " times (" +
              std::to_string(badDials_) + " to an address no peer used) for " +
              std::to_string(tcpOpened_ + udpOpened_) + " flows");
    if (gw_->TCP() != tcpOpened_ || gw_->UDP() != udpOpened_)
        fault("counters " + std::to_string(gw_->TCP()) + " TCP, " + std::to_string(gw_->UDP()) +
              " UDP; opened " + std::to_string(tcpOpened_) + " and " + std::to_string(udpOpened_));

    double secs = std::chrono::duration<double>(sclock::now() - start_).count();
    std::printf("gateway soak: %.1f s (%s), %llu rounds, UDP idle %lld ms\n", secs,
                ranToEnd ? "ran to the end" : "STOPPED EARLY",
                static_cast<unsigned long long>(rounds_), static_cast<long long>(udpIdle.count()));
    std::printf(
        "flows opened: %llu TCP (%d held all run), %llu UDP; gateway counters %llu TCP, "
        "%llu UDP, %llu refused\n",
        static_cast<unsigned long long>(tcpOpened_), anchorCount,
        static_cast<unsigned long long>(udpOpened_), static_cast<unsigned long long>(gw_->TCP()),
        static_cast<unsigned long long>(gw_->UDP()),
        static_cast<unsigned long long>(gw_->Refused()));
    std::printf("closed by:");
    for (auto& [w, n] : closed_)
        std::printf(" %s %llu,", wayName(w), static_cast<unsigned long long>(n));
    std::printf(" the final close %zu TCP\n", open.size());
    std::printf("attempts over 64 open: %llu TCP (%llu reset), %llu UDP (dropped and counted)\n",
                static_cast<unsigned long long>(tcpProbes_),
                static_cast<unsigned long long>(tcpProbeResets_),
                static_cast<unsigned long long>(udpProbes_));
    std::printf("data checked: %llu bytes up, %llu bytes down, %llu UDP datagrams up, %llu down\n",
                static_cast<unsigned long long>(upVerified),
                static_cast<unsigned long long>(downVerified),
                static_cast<unsigned long long>(udpUpVerified_),
                static_cast<unsigned long long>(udpDownVerified_));
    std::printf("fragments from the gateway: %llu (%zu datagrams left incomplete)\n",
                static_cast<unsigned long long>(fragments_), partials_.size());
    std::printf(
        "peer retransmissions: %llu SYN, %llu data, %llu window probes; gaps in what the gateway "
        "sent %llu (its full output queue drops), "
        "packets for closed ports %llu\n",
        static_cast<unsigned long long>(synRetx_), static_cast<unsigned long long>(dataRetx_),
        static_cast<unsigned long long>(windowProbes_),
        static_cast<unsigned long long>(outOfOrder_), static_cast<unsigned long long>(strays_));

    // Memory: the second half of the run must not grow by more than the bound.
    if (samples_.size() >= 2) {
        // Only resident memory decides: growth is the highest later sample minus the half-time
        // sample, and heap growth is printed beside it.
        long first = samples_.front().rss, last = samples_.back().rss, max = first;
        long heapFirst = samples_.front().heap, heapLast = samples_.back().heap, heapMax = 0;
        for (auto& s : samples_) max = std::max(max, s.rss), heapMax = std::max(heapMax, s.heap);
        const sample& mid = samples_[samples_.size() / 2];
        long growth = 0, heapGrowth = 0;
        for (size_t i = samples_.size() / 2; i < samples_.size(); ++i) {
            growth = std::max(growth, samples_[i].rss - mid.rss);
            heapGrowth = std::max(heapGrowth, samples_[i].heap - mid.heap);
        }
        std::printf(
            "rss KiB (%zu samples every %lld s): first %ld, at half time %ld, last %ld, max %ld\n",
            samples_.size(), static_cast<long long>(sampleEvery.count()), first, mid.rss, last,
            max);
        std::printf("heap in use KiB: first %ld, at half time %ld, last %ld, max %ld\n", heapFirst,
                    mid.heap, heapLast, heapMax);
        std::printf(
            "growth over the second half (max minus half time): rss %ld KiB, heap %ld KiB; "
            "bound %ld KiB: %s\n",
            growth, heapGrowth, rssBoundKiB, growth < rssBoundKiB ? "flat" : "GROWING");
        if (growth >= rssBoundKiB) fault("resident memory grew in the second half");
    } else {
        fault("too short a run to judge memory");
    }
    std::printf(
        "after close: gateway flows %d; lwIP active %d, time-wait %d, listening %d, udp %d; "
        "descriptors %d (%d sockets), baseline %d (%d sockets)\n",
        flowsAfter, l.active, l.timeWait, l.listening, l.udp, fds.all, fds.sockets, baseFds_.all,
        baseFds_.sockets);
}

int soak::run() {
    logger().setDestination(nullptr, true);
    // Both servers bind loopback on ports the system picks; the dial hook sends every flow there.
    acceptor_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    udpServer_.emplace(io_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    uint16_t tcpPort = acceptor_->local_endpoint().port();
    uint16_t udpPort = udpServer_->local_endpoint().port();
    // Each accepted connection goes into unlinked and starts reading, then the next accept is
    // armed; an error ends the chain. The std::function lives on run's stack.
    std::function<void()> acceptNext = [&] {
        acceptor_->async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            auto c = std::make_shared<serverConn>(this, std::move(s));
            unlinked.insert(c);
            c->read();
            acceptNext();
        });
    };
    acceptNext();
    serveUdp();
    // Taken after the servers are bound, so their descriptors are part of the baseline.
    baseFds_ = openFds();

    // Each site and port as text, such as address:port, compared with the address the gateway asks
    // the dial hook for.
    std::set<std::string> targets;
    for (const ip4& s : sites) {
        for (uint16_t p : tcpPorts)
            targets.insert(std::to_string(s[0]) + "." + std::to_string(s[1]) + "." +
                           std::to_string(s[2]) + "." + std::to_string(s[3]) + ":" +
                           std::to_string(p));
        for (uint16_t p : udpPorts)
            targets.insert(std::to_string(s[0]) + "." + std::to_string(s[1]) + "." +
                           std::to_string(s[2]) + "." + std::to_string(s[3]) + ":" +
                           std::to_string(p));
    }
    // Counts each dial, then redirects TCP to the loopback TCP server and everything else to the
    // UDP one.
    auto dial = [&, tcpPort, udpPort](std::string network,
                                      std::string address) -> asio::awaitable<Result<netConn>> {
        dials_++;
        if (!targets.contains(address)) badDials_++;
        uint16_t port = network == "tcp" ? tcpPort : udpPort;
        co_return co_await dialInternet(network, "127.0.0.1:" + std::to_string(port));
    };
    auto g = gateway::newGatewayWith(
        io_.get_executor(), [this](bytes p) { onPacket(p); },
        [](const ip4& a) { return a[0] != 10 && a[0] != 192; }, dial, gwTimings{15000ms, udpIdle});
    if (!g) {
        std::fprintf(stderr, "gateway soak: %s\n", g.error().msg.c_str());
        return 1;
    }
    gw_ = std::move(*g);

    start_ = lastReport_ = sclock::now();
    // Set one interval back, so the first periodic call takes a sample at once.
    lastSample_ = start_ - sampleEvery;
    auto end = start_ + std::chrono::duration_cast<sclock::duration>(
                            std::chrono::duration<double>(minutes_ * 60));
    std::printf(
        "gateway soak: %.2f minutes, %d flows (%d held all run), memory bound %ld KiB over "
        "the second half\n",
        minutes_, slotCount, anchorCount, rssBoundKiB);
    std::fflush(stdout);
    bool ranToEnd = true;
    // Each round fills all slots, probes the limit, exchanges data and checks descriptors; when
    // time is up the loop leaves with all 64 open, so finish always closes a full gateway.
    while (true) {
        rounds_++;
        bool ok = openAll() && probeLimit() && exchange() && checkDescriptors();
        if (!ok) {
            ranToEnd = false;
            break;
        }
        if (sclock::now() >= end) break;
        if (!closeSome() || !checkDescriptors()) {
            ranToEnd = false;
            break;
        }
    }
    finish(ranToEnd);
    // Closing both servers cancels their pending operations; settle lets those handlers run and
    // end their chains.
    acceptor_->close();
    udpServer_->close();
    settle(20ms);
    if (faults_) {
        std::printf("FAIL: %llu faults\n", static_cast<unsigned long long>(faults_));
        for (auto& t : faultTexts_) std::printf("  %s\n", t.c_str());
        return 1;
    }
    std::printf("PASS\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    // The environment sets the default and the arguments override it; atof gives 0 for text that
    // is not a number, which the check below rejects.
    if (const char* env = std::getenv("TALLWYN_LONG_MINUTES")) minutes = std::atof(env);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc)
            minutes = std::atof(argv[++i]);
        else if (a.rfind("--minutes=", 0) == 0)
            minutes = std::atof(a.c_str() + 10);
        else {
            std::fprintf(stderr, "usage: %s [--minutes M]\n", argv[0]);
            return 2;
        }
    }
    // Written as a negation so that NaN, which compares false with everything, is also rejected.
    if (!(minutes > 0)) {
        std::fprintf(stderr, "gateway soak: --minutes must be above 0\n");
        return 2;
    }
    soak s(minutes);
    return s.run();
}
