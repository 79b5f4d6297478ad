#include "sharing/gateway.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "common/log.h"
#include "sharing/netshare.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

namespace tallwyn {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The longest a segment handed to the pacer may wait for its acknowledgement: 3 s at most
// in the pacer, its airtime and the peer's answer.
constexpr int resendBoundMs = 4000;

// lwIP keeps its state in globals: one gateway may own it at a time.
std::atomic<bool> lwipTaken{false};
bool lwipStarted = false;  // touched only by the owner of lwipTaken
u8_t extArgId = 0;

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

ip_addr_t lwipAddr(uint32_t hostOrder) {
    ip_addr_t a;
    ip_2_ip4(&a)->addr = lwip_htonl(hostOrder);
    return a;
}
uint32_t hostAddr(const ip_addr_t& a) {
    return lwip_ntohl(ip_2_ip4(&a)->addr);
}

std::string target(uint16_t port, uint32_t addr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", addr >> 24, addr >> 16 & 0xFF,
                  addr >> 8 & 0xFF, addr & 0xFF, port);
    return buf;
}

// Checksum of a TCP or UDP segment with its pseudo-header; 0 when the stored one is right.
uint16_t l4Check(const uint8_t* p, size_t ihl, size_t total) {
    uint32_t s = 0;
    auto add = [&s](const uint8_t* d, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(d[i] << 8 | d[i + 1]);
        if (n % 2) s += uint32_t(d[n - 1] << 8);
    };
    add(p + 12, 8);
    size_t len = total - ihl;
    s += p[9] + static_cast<uint32_t>(len);
    add(p + ihl, len);
    while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// A flow's addresses in host order: the peer (src) and the internet end it addressed.
struct flowKey {
    uint32_t src = 0;
    uint16_t sport = 0;
    uint32_t dst = 0;
    uint16_t dport = 0;
    auto operator<=>(const flowKey&) const = default;
};

}  // namespace

struct tcpRequest {
    uint64_t id = 0;
    flowKey key;
    bytes syn;
    uint32_t synSeq = 0;
    uint32_t synLen = 0;  // sequence space the SYN takes (1 + its data)
    std::optional<asio::ip::tcp::socket> sock;
    std::optional<asio::steady_timer> dialTimer;
    tcp_pcb* half = nullptr;  // lwIP's half-open connection once the SYN was fed
    bool listenerRef = false;
};

struct tcpFlow {
    gwCore* core = nullptr;
    tcp_pcb* pcb = nullptr;
    asio::ip::tcp::socket sock;
    bytes up;  // peer data read from lwIP, not yet taken by the internet socket
    bool peerEof = false;
    bool done = false;
    asio::steady_timer upWake;
    asio::steady_timer downWake;
    // The peer's duplicate acknowledgements of dupFor, counted whatever window they carry.
    uint32_t dupFor = 0;
    unsigned dups = 0;
    uint32_t recover = 0;      // what was sent when a segment last went again
    bool earlyResend = false;  // and it went on duplicates, not on lwIP's timer

    tcpFlow(gwCore* c, tcp_pcb* p, asio::ip::tcp::socket s, const asio::any_io_executor& ex)
        : core(c), pcb(p), sock(std::move(s)), upWake(ex), downWake(ex) {}
};

struct udpFlow {
    gwCore* core = nullptr;
    flowKey key;
    udp_pcb* pcb = nullptr;
    std::optional<asio::ip::udp::socket> sock;
    std::deque<bytes> up;
    bool done = false;
    std::optional<asio::steady_timer> dialTimer;
    asio::steady_timer upWake;
    asio::steady_timer downIdle;

    udpFlow(gwCore* c, flowKey k, const asio::any_io_executor& ex)
        : core(c), key(k), upWake(ex), downIdle(ex) {}
};

// Everything of one gateway. Lives on the strand; only the counters cross threads.
struct gwCore : std::enable_shared_from_this<gwCore> {
    asio::strand<asio::any_io_executor> strand;
    gateway::sendFn send;
    gateway::allowFn allow;
    gateway::dialFn dial;
    gateway::timings times;

    std::atomic<uint64_t> tcpCount{0}, udpCount{0}, refused{0};
    std::atomic<int> flowCount{0};
    std::atomic<bool> stopping{false};

    struct netif nif {};
    bool nifAdded = false;
    std::deque<bytes> outq;
    bool drainPosted = false;
    bool released = false;  // lwIP handed back; nothing more is sent

    int tasks = 0;  // running coroutines close() waits for
    std::optional<asio::steady_timer> tasksDone;
    std::optional<asio::steady_timer> tick;

    uint64_t nextRequest = 1;
    std::map<uint64_t, std::shared_ptr<tcpRequest>> requests;
    std::map<flowKey, uint64_t> requestByKey;
    struct listener {
        tcp_pcb* pcb = nullptr;
        int refs = 0;
    };
    std::map<std::pair<uint32_t, uint16_t>, listener> listeners;
    std::set<std::shared_ptr<tcpFlow>> tcpFlows;
    std::map<flowKey, std::shared_ptr<udpFlow>> udpFlows;

    explicit gwCore(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

    size_t inUse() const { return tcpFlows.size() + udpFlows.size() + requests.size(); }

    // ---- tasks

    template <class F>
    void spawn(F&& make) {
        ++tasks;
        auto self = shared_from_this();
        asio::co_spawn(strand, std::forward<F>(make)(), [self](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    logLine(std::string("gateway: task failed: ") + x.what());
                }
            }
            if (--self->tasks == 0 && self->tasksDone) self->tasksDone->cancel();
        });
    }

    awaitable<void> timers() {
        while (!stopping) {
            sys_check_timeouts();
            boundResendTimers();
            auto wait = std::clamp<u32_t>(sys_timeouts_sleeptime(), 1, 250);
            tick->expires_after(std::chrono::milliseconds(wait));
            co_await tick->async_wait(tuple_awaitable);
        }
    }

    // ---- link: lwIP's outgoing packets

    static err_t output(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
        auto* self = static_cast<gwCore*>(n->state);
        if (self->released || self->outq.size() >= gateway::outQueue) return ERR_OK;
        bytes pkt(p->tot_len);
        pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
        self->outq.push_back(std::move(pkt));
        if (!self->drainPosted) {
            self->drainPosted = true;
            asio::post(self->strand, [s = self->shared_from_this()] { s->drain(); });
        }
        return ERR_OK;
    }

    void drain() {
        drainPosted = false;
        while (!outq.empty() && !released) {
            bytes p = std::move(outq.front());
            outq.pop_front();
            send(std::move(p));
        }
    }

    static err_t nifInit(struct netif* n) {
        n->output = output;
        n->mtu = gateway::mtu;
        n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
        return ERR_OK;
    }

    void feed(const bytes& pkt) {
        struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
        if (!p) return;
        pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size()));
        if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
    }

    // ---- inbound packets

    void onPacket(bytes pkt) {
        if (stopping) return;
        const uint8_t* p = pkt.data();
        size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
        size_t total = pkt.size();
        bool firstFragment = (be16(p + 6) & 0x1FFF) == 0;
        bool whole = firstFragment && (p[6] & 0x20) == 0;
        uint8_t proto = p[9];
        if (proto == 6 && whole && total >= ihl + 20) {
            const uint8_t* t = p + ihl;
            size_t thl = static_cast<size_t>(t[12] >> 4) * 4;
            uint8_t flags = t[13];
            bool bareSyn = (flags & 0x02) && !(flags & (0x10 | 0x04 | 0x01));
            if (bareSyn && thl >= 20 && ihl + thl <= total && l4Check(p, ihl, total) == 0) {
                flowKey k{be32(p + 12), be16(t), be32(p + 16), be16(t + 2)};
                onSyn(k, std::move(pkt), be32(t + 4), static_cast<uint32_t>(total - ihl - thl + 1));
                return;
            }
            if (bareAck(flags) && thl >= 20 && ihl + thl == total) {
                flowKey k{be32(p + 12), be16(t), be32(p + 16), be16(t + 2)};
                tcp_pcb* pcb = findPcb(tcp_active_pcbs, k);
                bool dup = pcb && pcb->unacked && be32(t + 8) == pcb->lastack;
                // After a timed resend the peer may hold copies of what comes back.
                if (pcb && pcb->nrtx != 0) {
                    if (tcpFlow* f = flowOf(pcb)) {
                        f->recover = pcb->snd_nxt;
                        f->earlyResend = false;
                    }
                }
                feed(pkt);
                boundResendTimers();
                resendEarly(k, dup);
                return;
            }
        } else if (proto == 17 && firstFragment && total >= ihl + 8) {
            const uint8_t* u = p + ihl;
            flowKey k{be32(p + 12), be16(u), be32(p + 16), be16(u + 2)};
            bool checked = !whole || be16(u + 6) == 0 || l4Check(p, ihl, total) == 0;
            if (checked && !udpFlows.contains(k) && !handleUDP(k)) return;
        } else if (proto != 6 && proto != 17) {
            return;
        }
        feed(pkt);
        if (proto == 6) boundResendTimers();
    }

    // The pacer decides when an acknowledgement can come, not the round trips lwIP measures:
    // it never sends a frame older than 3 s, so one that has not come about 4 s after the
    // last will not come, and one may take nearly that long when the queue is full (other
    // flows, the peer's frames). lwIP's estimate starts from zero and is fed round trips
    // that include the queue: early it fires while segments still wait their turn, and
    // over a page it grows to 7 or 8 s. Set after each input and timer run, where lwIP
    // recomputes it; doubled per resend as lwIP does.
    static void boundResendTimers() {
        constexpr int ticks = resendBoundMs / TCP_SLOW_INTERVAL + 1;
        for (tcp_pcb* c = tcp_active_pcbs; c; c = c->next) {
            if (c->state == SYN_RCVD) continue;
            c->rto = static_cast<s16_t>(ticks << std::min<int>(c->nrtx, 4));
        }
    }

    static bool bareAck(uint8_t flags) { return (flags & 0x17) == 0x10; }

    // Segments the pacer sends ahead of bulk ones queued before them.
    static bool urgentClass(const tcp_seg* s) {
        return s->len <= 64 || (TCPH_FLAGS(s->tcphdr) & (TCP_SYN | TCP_FIN | TCP_RST));
    }

    // Over the radio a flow's segments reach the peer in the order they were sent, except
    // that the pacer lets a small one pass bulk ones queued before it. A duplicate
    // acknowledgement therefore shows the oldest unacknowledged segment lost, unless a
    // small segment sent after it accounts for it. lwIP waits for three, which a flight of
    // at most five segments often never brings (a loss near the end, acknowledgements lost
    // on the air), and its timer, fed round trips that include the pacer's queue, waits
    // seconds; a needless resend costs one frame. lwIP also counts none whose window
    // differs, and a peer holding segments past a hole often advertises a different one.
    void resendEarly(const flowKey& k, bool dup) {
        tcp_pcb* pcb = findPcb(tcp_active_pcbs, k);
        tcpFlow* f = pcb ? flowOf(pcb) : nullptr;
        if (!f) return;
        bool advanced = f->dupFor != pcb->lastack;
        if (!dup || advanced) {
            f->dupFor = pcb->lastack;
            f->dups = 0;
        }
        if (!pcb->unacked || pcb->nrtx != 0 || (pcb->flags & TF_INFR)) return;
        if (TCP_SEQ_LT(pcb->lastack, f->recover)) {
            // The resend has arrived but what was sent before it, and so arrived before it,
            // is still missing: lost as well. A duplicate now may answer a copy the peer
            // already had and proves nothing.
            if (advanced && !dup && f->earlyResend) resendFirst(pcb, *f);
            return;
        }
        if (!dup) return;
        f->dups++;
        unsigned mayPass = 0;
        for (const tcp_seg* s = pcb->unacked->next; s; s = s->next) mayPass += urgentClass(s);
        if (f->dups < std::min(1 + mayPass, 3u)) return;
        resendFirst(pcb, *f);
    }

    // An early resend is no time-out: the resend timer is not doubled for it.
    void resendFirst(tcp_pcb* pcb, tcpFlow& f) {
        f.recover = pcb->snd_nxt;
        f.earlyResend = true;
        u8_t timeouts = pcb->nrtx;
        tcp_rexmit_fast(pcb);
        pcb->nrtx = timeouts;
        boundResendTimers();
        tcp_output(pcb);
    }

    // Only accepted flows: a half-open connection's argument is still the listener's.
    tcpFlow* flowOf(tcp_pcb* pcb) {
        auto it = std::find_if(tcpFlows.begin(), tcpFlows.end(),
                               [pcb](const auto& f) { return f->pcb == pcb; });
        return it == tcpFlows.end() ? nullptr : it->get();
    }

    // An lwIP connection (not listening) on exactly these addresses.
    static tcp_pcb* findPcb(tcp_pcb* list, const flowKey& k) {
        for (tcp_pcb* c = list; c; c = c->next) {
            if (c->remote_port == k.sport && c->local_port == k.dport &&
                hostAddr(c->remote_ip) == k.src && hostAddr(c->local_ip) == k.dst)
                return c;
        }
        return nullptr;
    }

    void onSyn(const flowKey& k, bytes pkt, uint32_t seq, uint32_t seqLen) {
        // A retransmitted SYN while the internet side is being dialled.
        if (requestByKey.contains(k)) return;
        if (findPcb(tcp_active_pcbs, k)) {
            feed(pkt);
            return;
        }
        // A connection lingering in TIME_WAIT would hold the new SYN for 2 MSL.
        if (tcp_pcb* tw = findPcb(tcp_tw_pcbs, k)) tcp_abort(tw);
        if (inUse() >= static_cast<size_t>(gateway::maxFlows)) {
            refused++;
            resetPeer(k, seq, seqLen);
            return;
        }
        // The peer's own retransmission tries again later.
        if (requests.size() >= static_cast<size_t>(gateway::maxRequests)) return;
        auto r = std::make_shared<tcpRequest>();
        r->id = nextRequest++;
        r->key = k;
        r->syn = std::move(pkt);
        r->synSeq = seq;
        r->synLen = seqLen;
        requests[r->id] = r;
        requestByKey[k] = r->id;
        spawn([this, r] { return handleTCP(r); });
    }

    // A reset that seems to come from the address the peer dialled.
    void resetPeer(const flowKey& k, uint32_t seq, uint32_t seqLen) {
        ip_addr_t local = lwipAddr(k.dst), remote = lwipAddr(k.src);
        tcp_rst(nullptr, 0, seq + seqLen, &local, &remote, k.dport, k.sport);
    }

    void dropRequest(const std::shared_ptr<tcpRequest>& r, bool reset) {
        if (!requests.erase(r->id)) return;
        requestByKey.erase(r->key);
        if (r->half) {
            tcp_ext_arg_set(r->half, extArgId, nullptr);
            tcp_abort(r->half);
            r->half = nullptr;
        }
        if (r->sock) {
            boost::system::error_code ec;
            r->sock->close(ec);
        }
        if (r->dialTimer) r->dialTimer->cancel();
        if (r->listenerRef) {
            r->listenerRef = false;
            releaseListener(r->key);
        }
        if (reset && !stopping) resetPeer(r->key, r->synSeq, r->synLen);
    }

    awaitable<Result<netConn>> dialBounded(std::string network, std::string address,
                                           std::optional<asio::steady_timer>& timer) {
        timer.emplace(strand, times.dialTimeout);
        auto dialing = dial(std::move(network), address);
        auto waiting = timer->async_wait(tuple_awaitable);
        auto both = std::move(dialing) || std::move(waiting);
        auto r = co_await std::move(both);
        if (r.index() == 1) co_return fail("dial " + address + ": i/o timeout");
        co_return std::move(std::get<0>(r));
    }

    awaitable<void> handleTCP(std::shared_ptr<tcpRequest> r) {
        auto conn = co_await dialBounded("tcp", target(r->key.dport, r->key.dst), r->dialTimer);
        if (!requests.contains(r->id)) co_return;
        if (!conn || stopping || !std::holds_alternative<asio::ip::tcp::socket>(*conn)) {
            dropRequest(r, true);
            co_return;
        }
        r->sock.emplace(std::move(std::get<asio::ip::tcp::socket>(*conn)));
        if (!acquireListener(r->key)) {
            dropRequest(r, true);
            co_return;
        }
        r->listenerRef = true;
        feed(r->syn);
        r->syn.clear();
        if (!r->half) dropRequest(r, true);
    }

    bool acquireListener(const flowKey& k) {
        auto key = std::make_pair(k.dst, k.dport);
        if (auto it = listeners.find(key); it != listeners.end()) {
            it->second.refs++;
            return true;
        }
        static const tcp_ext_arg_callbacks listenCallbacks{nullptr, passiveOpen};
        tcp_pcb* pcb = tcp_new();
        if (!pcb) return false;
        ip_set_option(pcb, SOF_REUSEADDR);
        ip_addr_t addr = lwipAddr(k.dst);
        if (tcp_bind(pcb, &addr, k.dport) != ERR_OK) {
            tcp_abort(pcb);
            return false;
        }
        tcp_ext_arg_set_callbacks(pcb, extArgId, &listenCallbacks);
        err_t err = ERR_OK;
        tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
        if (!lpcb) {
            tcp_abort(pcb);
            return false;
        }
        tcp_arg(lpcb, this);
        tcp_accept(lpcb, onAccept);
        listeners[key] = listener{lpcb, 1};
        return true;
    }

    void releaseListener(const flowKey& k) {
        auto it = listeners.find(std::make_pair(k.dst, k.dport));
        if (it == listeners.end() || --it->second.refs > 0) return;
        tcp_pcb* lpcb = it->second.pcb;
        listeners.erase(it);
        tcp_arg(lpcb, nullptr);
        tcp_accept(lpcb, nullptr);
        tcp_close(lpcb);
    }

    std::shared_ptr<tcpRequest> requestOf(tcp_pcb* pcb) {
        flowKey k{hostAddr(pcb->remote_ip), pcb->remote_port, hostAddr(pcb->local_ip),
                  pcb->local_port};
        auto it = requestByKey.find(k);
        return it == requestByKey.end() ? nullptr : requests[it->second];
    }

    static err_t passiveOpen(u8_t id, struct tcp_pcb_listen* lpcb, struct tcp_pcb* cpcb) {
        static const tcp_ext_arg_callbacks childCallbacks{halfOpenDestroyed, nullptr};
        auto* self = static_cast<gwCore*>(lpcb->callback_arg);
        if (!self) return ERR_VAL;
        auto r = self->requestOf(cpcb);
        if (!r || r->half || !r->sock) return ERR_VAL;
        r->half = cpcb;
        tcp_ext_arg_set_callbacks(cpcb, id, &childCallbacks);
        tcp_ext_arg_set(cpcb, id, reinterpret_cast<void*>(static_cast<uintptr_t>(r->id)));
        return ERR_OK;
    }

    // A connection that died before its handshake completed: the pcb is being freed, so
    // the clean-up runs later on the strand.
    static void halfOpenDestroyed(u8_t, void* data) {
        auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
        if (!id || !liveCore) return;
        gwCore* self = liveCore;
        auto it = self->requests.find(id);
        if (it == self->requests.end()) return;
        it->second->half = nullptr;
        asio::post(self->strand,
                   [s = self->shared_from_this(), r = it->second] { s->dropRequest(r, false); });
    }

    static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
        auto* self = static_cast<gwCore*>(arg);
        if (err != ERR_OK || !pcb || !self) return ERR_VAL;
        auto r = self->requestOf(pcb);
        if (!r || r->half != pcb || self->stopping) {
            tcp_abort(pcb);
            return ERR_ABRT;
        }
        tcp_ext_arg_set(pcb, extArgId, nullptr);
        r->half = nullptr;
        self->requests.erase(r->id);
        self->requestByKey.erase(r->key);
        auto f = std::make_shared<tcpFlow>(self, pcb, std::move(*r->sock), self->strand);
        f->recover = f->dupFor = pcb->lastack;
        tcp_arg(pcb, f.get());
        tcp_recv(pcb, onRecv);
        tcp_sent(pcb, onSent);
        tcp_err(pcb, onErr);
        self->tcpFlows.insert(f);
        self->tcpCount++;
        // The listener is still inside its own input processing.
        if (r->listenerRef) {
            r->listenerRef = false;
            asio::post(self->strand,
                       [s = self->shared_from_this(), k = r->key] { s->releaseListener(k); });
        }
        self->spawn([self, f] { return self->tcpPipe(f); });
        return ERR_OK;
    }

    // ---- TCP flows

    static err_t onRecv(void* arg, tcp_pcb*, struct pbuf* p, err_t) {
        auto* f = static_cast<tcpFlow*>(arg);
        if (!p) {
            f->peerEof = true;
        } else {
            size_t at = f->up.size();
            f->up.resize(at + p->tot_len);
            pbuf_copy_partial(p, f->up.data() + at, p->tot_len, 0);
            pbuf_free(p);
        }
        f->upWake.cancel();
        return ERR_OK;
    }

    static err_t onSent(void* arg, tcp_pcb*, u16_t) {
        static_cast<tcpFlow*>(arg)->core->wakeSenders();
        return ERR_OK;
    }

    // One flow's send buffer keeps the pacer fed; several together would put more into its
    // ten-frame queue than it sends within 3 s, and it drops the rest. So all flows share
    // one send buffer's worth of data towards the peers.
    size_t heldForPeers() const {
        size_t n = 0;
        for (const auto& f : tcpFlows)
            if (f->pcb) n += TCP_SND_BUF - tcp_sndbuf(f->pcb);
        return n;
    }

    // What a flow may still hand lwIP, in whole segments: a scrap would go out as a small
    // frame of its own. A flow with nothing outstanding may always send a segment, so that
    // a peer gone silent cannot hold up everyone else's answers.
    size_t shareFor(tcp_pcb* pcb) const {
        size_t held = heldForPeers();
        size_t share = held >= TCP_SND_BUF ? 0 : TCP_SND_BUF - held;
        if (tcp_sndbuf(pcb) == TCP_SND_BUF) share = std::max<size_t>(share, TCP_MSS);
        share = std::min<size_t>(share, tcp_sndbuf(pcb));
        return share < TCP_MSS ? 0 : share;
    }

    void wakeSenders() {
        for (const auto& f : tcpFlows) f->downWake.cancel();
    }

    // lwIP has already freed the connection.
    static void onErr(void* arg, err_t) {
        auto* f = static_cast<tcpFlow*>(arg);
        f->pcb = nullptr;
        f->core->stopTCP(*f, false);
    }

    static void acknowledge(tcp_pcb* pcb, size_t n) {
        while (n > 0) {
            auto step = static_cast<u16_t>(std::min<size_t>(n, 0xFFFF));
            tcp_recved(pcb, step);
            n -= step;
        }
    }

    // Ends both sides once: gracefully (what lwIP already holds still goes out before its
    // FIN) or with a reset.
    void stopTCP(tcpFlow& f, bool graceful) {
        if (f.done) return;
        f.done = true;
        if (tcp_pcb* pcb = f.pcb) {
            f.pcb = nullptr;
            tcp_arg(pcb, nullptr);
            tcp_recv(pcb, nullptr);
            tcp_sent(pcb, nullptr);
            tcp_err(pcb, nullptr);
            // Data held but unacknowledged would turn the close into a reset.
            acknowledge(pcb, f.up.size());
            f.up.clear();
            if (!graceful || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
        }
        boost::system::error_code ec;
        f.sock.shutdown(asio::socket_base::shutdown_both, ec);
        f.sock.close(ec);
        f.upWake.cancel();
        wakeSenders();
    }

    awaitable<void> wait(asio::steady_timer& t) {
        t.expires_at(steady_clock::time_point::max());
        co_await t.async_wait(tuple_awaitable);
    }

    // Peer to internet. lwIP's window reopens only once the socket has taken the data.
    awaitable<void> tcpUp(std::shared_ptr<tcpFlow> f) {
        bool graceful = true;
        while (!f->done) {
            if (f->up.empty()) {
                if (f->peerEof) break;
                co_await wait(f->upWake);
                continue;
            }
            bytes chunk;
            chunk.swap(f->up);
            auto r = co_await asio::async_write(f->sock, asio::buffer(chunk), tuple_awaitable);
            if (std::get<0>(r)) {
                graceful = false;
                break;
            }
            if (f->pcb) acknowledge(f->pcb, chunk.size());
        }
        stopTCP(*f, graceful);
    }

    // Internet to peer, never reading more than lwIP's send buffer can take.
    awaitable<void> tcpDown(std::shared_ptr<tcpFlow> f) {
        std::array<uint8_t, gateway::udpBuffer> buf;
        bool graceful = true;
        while (!f->done && f->pcb) {
            size_t room = shareFor(f->pcb);
            if (room == 0 || tcp_sndqueuelen(f->pcb) >= TCP_SND_QUEUELEN) {
                co_await wait(f->downWake);
                continue;
            }
            auto r = co_await f->sock.async_read_some(
                asio::buffer(buf.data(), std::min(room, buf.size())), tuple_awaitable);
            auto ec = std::get<0>(r);
            if (ec) {
                graceful = ec == asio::error::eof;
                break;
            }
            size_t n = std::get<1>(r), off = 0;
            while (off < n && !f->done && f->pcb) {
                size_t take = std::min(n - off, shareFor(f->pcb));
                err_t err = ERR_MEM;
                if (take)
                    err = tcp_write(f->pcb, buf.data() + off, static_cast<u16_t>(take),
                                    TCP_WRITE_FLAG_COPY);
                if (err == ERR_MEM) {
                    tcp_output(f->pcb);
                    co_await wait(f->downWake);
                    continue;
                }
                if (err != ERR_OK) {
                    graceful = false;
                    break;
                }
                off += take;
            }
            if (f->pcb) tcp_output(f->pcb);
            if (!graceful) break;
        }
        if (graceful) co_await drainToPeer(f);
        stopTCP(*f, graceful);
    }

    // The internet side has ended; its last bytes reach the peer before the FIN does. On
    // the radio a segment carrying a FIN is urgent traffic and overtakes data still
    // waiting, and such a segment lost on the air would hold up the whole answer until
    // the resend timer fires, seconds later. A FIN of its own after acknowledged data
    // costs one small frame and delays nothing the peer waits for.
    // Nothing more will join the last short segment, so it goes out now instead of
    // waiting for the acknowledgement of what is ahead of it: behind a lost segment it is
    // what brings the third duplicate acknowledgement and a fast resend.
    awaitable<void> drainToPeer(std::shared_ptr<tcpFlow> f) {
        if (f->pcb) {
            tcp_nagle_disable(f->pcb);
            tcp_output(f->pcb);
        }
        auto deadline = steady_clock::now() + times.finDrain;
        while (!f->done && f->pcb && (f->pcb->unsent || f->pcb->unacked) &&
               steady_clock::now() < deadline) {
            f->downWake.expires_at(deadline);
            co_await f->downWake.async_wait(tuple_awaitable);
        }
    }

    awaitable<void> tcpPipe(std::shared_ptr<tcpFlow> f) {
        flowCount++;
        if (stopping) stopTCP(*f, false);
        auto up = tcpUp(f);
        auto down = tcpDown(f);
        auto both = std::move(up) && std::move(down);
        co_await std::move(both);
        tcpFlows.erase(f);
        flowCount--;
    }

    // ---- UDP flows

    // A datagram for no open flow: the flow's lwIP endpoint is made before lwIP sees it.
    bool handleUDP(const flowKey& k) {
        if (inUse() >= static_cast<size_t>(gateway::maxFlows)) {
            refused++;
            return false;
        }
        udp_pcb* pcb = udp_new();
        if (!pcb) return false;
        ip_set_option(pcb, SOF_REUSEADDR);
        ip_addr_t local = lwipAddr(k.dst), remote = lwipAddr(k.src);
        if (udp_bind(pcb, &local, k.dport) != ERR_OK ||
            udp_connect(pcb, &remote, k.sport) != ERR_OK) {
            udp_remove(pcb);
            return false;
        }
        auto f = std::make_shared<udpFlow>(this, k, strand);
        f->pcb = pcb;
        udp_recv(pcb, onDatagram, f.get());
        udpFlows[k] = f;
        spawn([this, f] { return udpPipe(f); });
        return true;
    }

    static void onDatagram(void* arg, udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
        auto* f = static_cast<udpFlow*>(arg);
        // A bounded backlog while the internet socket is busy; UDP may lose datagrams.
        if (!f->done && f->up.size() < 64) {
            bytes d(std::min<size_t>(p->tot_len, gateway::udpBuffer));
            pbuf_copy_partial(p, d.data(), static_cast<u16_t>(d.size()), 0);
            f->up.push_back(std::move(d));
            f->upWake.cancel();
        }
        pbuf_free(p);
    }

    void stopUDP(udpFlow& f) {
        if (f.done) return;
        f.done = true;
        if (f.pcb) {
            udp_recv(f.pcb, nullptr, nullptr);
            udp_remove(f.pcb);
            f.pcb = nullptr;
        }
        if (f.sock) {
            boost::system::error_code ec;
            f.sock->close(ec);
        }
        if (f.dialTimer) f.dialTimer->cancel();
        f.upWake.cancel();
        f.downIdle.cancel();
    }

    awaitable<void> udpUp(std::shared_ptr<udpFlow> f) {
        auto deadline = steady_clock::now() + times.udpIdle;
        while (!f->done) {
            if (f->up.empty()) {
                f->upWake.expires_at(deadline);
                auto r = co_await f->upWake.async_wait(tuple_awaitable);
                if (!std::get<0>(r) && f->up.empty()) break;  // idle
                continue;
            }
            bytes d = std::move(f->up.front());
            f->up.pop_front();
            deadline = steady_clock::now() + times.udpIdle;
            auto r = co_await f->sock->async_send(asio::buffer(d), tuple_awaitable);
            if (std::get<0>(r)) break;
        }
        stopUDP(*f);
    }

    awaitable<void> udpDown(std::shared_ptr<udpFlow> f) {
        std::array<uint8_t, gateway::udpBuffer> buf;
        while (!f->done) {
            f->downIdle.expires_after(times.udpIdle);
            auto reading = f->sock->async_receive(asio::buffer(buf), tuple_awaitable);
            auto idle = f->downIdle.async_wait(tuple_awaitable);
            auto either = std::move(reading) || std::move(idle);
            auto r = co_await std::move(either);
            if (r.index() == 1 || f->done) break;
            auto [ec, n] = std::get<0>(r);
            if (ec) break;
            struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(n), PBUF_RAM);
            if (!p) continue;
            pbuf_take(p, buf.data(), static_cast<u16_t>(n));
            ip_addr_t peer = lwipAddr(f->key.src), src = lwipAddr(f->key.dst);
            err_t err = udp_sendto_if_src(f->pcb, p, &peer, f->key.sport, &nif, &src);
            pbuf_free(p);
            if (err != ERR_OK) break;
        }
        stopUDP(*f);
    }

    awaitable<void> udpPipe(std::shared_ptr<udpFlow> f) {
        auto conn = co_await dialBounded("udp", target(f->key.dport, f->key.dst), f->dialTimer);
        if (conn && !stopping && !f->done && std::holds_alternative<asio::ip::udp::socket>(*conn)) {
            f->sock.emplace(std::move(std::get<asio::ip::udp::socket>(*conn)));
            udpCount++;
            flowCount++;
            auto up = udpUp(f);
            auto down = udpDown(f);
            auto both = std::move(up) && std::move(down);
            co_await std::move(both);
            flowCount--;
        }
        stopUDP(*f);
        udpFlows.erase(f->key);
    }

    // ---- close

    awaitable<void> shutdown() {
        if (released) co_return;
        stopping = true;
        if (tick) tick->cancel();
        auto pending = requests;
        for (auto& [id, r] : pending) dropRequest(r, false);
        auto tflows = tcpFlows;
        for (auto& f : tflows) stopTCP(*f, false);
        for (auto& [k, f] : udpFlows) stopUDP(*f);
        if (tasks > 0) {
            tasksDone.emplace(strand, steady_clock::time_point::max());
            while (tasks > 0) co_await tasksDone->async_wait(tuple_awaitable);
        }
        // Connections that lwIP still winds down after a graceful close, and listeners.
        while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
        while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
        for (auto& [k, l] : listeners) tcp_close(l.pcb);
        listeners.clear();
        drain();
        released = true;
        outq.clear();
        if (nifAdded) netif_remove(&nif);
        nifAdded = false;
        liveCore = nullptr;
        lwipTaken.store(false, std::memory_order_release);
        char line[96];
        std::snprintf(line, sizeof line, "gateway: closed (%llu TCP, %llu UDP flows, %llu refused)",
                      static_cast<unsigned long long>(tcpCount.load()),
                      static_cast<unsigned long long>(udpCount.load()),
                      static_cast<unsigned long long>(refused.load()));
        logLine(line);
    }

    static inline gwCore* liveCore = nullptr;  // the owner of lwIP, for its free callbacks
};

awaitable<Result<netConn>> dialInternet(std::string network, std::string address) {
    auto ex = co_await asio::this_coro::executor;
    auto colon = address.rfind(':');
    boost::system::error_code ec;
    auto ip = asio::ip::make_address_v4(address.substr(0, colon), ec);
    if (ec || colon == std::string::npos)
        co_return fail("dial " + network + " " + address + ": bad address");
    auto port = static_cast<uint16_t>(std::stoul(address.substr(colon + 1)));
    if (network == "udp") {
        asio::ip::udp::socket s(ex);
        s.open(asio::ip::udp::v4(), ec);
        if (!ec) s.connect({ip, port}, ec);
        if (ec) co_return fail("dial udp " + address + ": " + ec.message());
        co_return netConn{std::move(s)};
    }
    asio::ip::tcp::socket s(ex);
    asio::steady_timer t(ex, std::chrono::seconds(15));
    auto connecting = s.async_connect({ip, port}, tuple_awaitable);
    auto waiting = t.async_wait(tuple_awaitable);
    auto either = std::move(connecting) || std::move(waiting);
    auto r = co_await std::move(either);
    if (r.index() == 1) co_return fail("dial tcp " + address + ": i/o timeout");
    if (auto e = std::get<0>(std::get<0>(r)))
        co_return fail("dial tcp " + address + ": " + e.message());
    co_return netConn{std::move(s)};
}

// ---- gateway

gateway::gateway(std::shared_ptr<gwCore> core) : core_(std::move(core)) {}

gateway::~gateway() {
    // An unclosed gateway still owns lwIP; its strand keeps the core alive until the
    // io_context is destroyed.
    if (core_) core_->stopping = true;
}

Result<std::unique_ptr<gateway>> gateway::newGateway(asio::any_io_executor ex, sendFn send) {
    auto allow = [](const ip4& a) { return isPublicUnicast(a[0], a[1], a[2], a[3]); };
    return newGatewayWith(std::move(ex), std::move(send), allow, dialInternet);
}

Result<std::unique_ptr<gateway>> gateway::newGatewayWith(asio::any_io_executor ex, sendFn send,
                                                         allowFn allow, dialFn dial, timings t) {
    if (lwipTaken.exchange(true, std::memory_order_acq_rel))
        return fail("gateway: CreateNIC: the stack is in use by another gateway");
    if (!lwipStarted) {
        lwip_init();
        extArgId = tcp_ext_arg_alloc_id();
        lwipStarted = true;
    }
    sys_restart_timeouts();
    auto core = std::make_shared<gwCore>(std::move(ex));
    core->send = std::move(send);
    core->allow = std::move(allow);
    core->dial = std::move(dial);
    core->times = t;
    // lwIP routes nothing through an interface without an address; the input hook
    // replaces this placeholder (the IPv4 dummy address) with each packet's destination.
    ip4_addr_t placeholder, any{};
    IP4_ADDR(&placeholder, 192, 0, 0, 8);
    if (!netif_add(&core->nif, &placeholder, &any, &any, core.get(), gwCore::nifInit, ip4_input)) {
        lwipTaken.store(false, std::memory_order_release);
        return fail("gateway: CreateNIC: the interface could not be added");
    }
    core->nifAdded = true;
    netif_set_default(&core->nif);
    netif_set_up(&core->nif);
    netif_set_link_up(&core->nif);
    gwCore::liveCore = core.get();
    core->tick.emplace(core->strand);
    core->spawn([c = core.get()] { return c->timers(); });
    return std::unique_ptr<gateway>(new gateway(std::move(core)));
}

void gateway::inject(bytes pkt) {
    size_t n = pkt.size();
    if (n < 20 || pkt[0] >> 4 != 4 || (pkt[0] & 0x0F) < 5) return;
    size_t total = be16(pkt.data() + 2);
    if (total < static_cast<size_t>(pkt[0] & 0x0F) * 4 || total != n) return;
    ip4 dst{pkt[16], pkt[17], pkt[18], pkt[19]};
    if (!core_->allow(dst)) {
        core_->refused++;
        return;
    }
    if (core_->stopping) return;
    asio::post(core_->strand,
               [c = core_, p = std::move(pkt)]() mutable { c->onPacket(std::move(p)); });
}

awaitable<void> gateway::close() {
    auto c = core_;
    co_await asio::co_spawn(c->strand, c->shutdown(), asio::use_awaitable);
}

uint64_t gateway::TCP() const {
    return core_->tcpCount.load();
}
uint64_t gateway::UDP() const {
    return core_->udpCount.load();
}
uint64_t gateway::Refused() const {
    return core_->refused.load();
}
int gateway::flows() const {
    return core_->flowCount.load();
}

}  // namespace tallwyn
