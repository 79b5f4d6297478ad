// The functions lwIP calls back into: its clock, its random numbers and the gateway's
// input hook.

#include <chrono>
#include <random>

extern "C" {
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/ip4.h"
#include "lwip/sys.h"
}
#include "gateway_hooks.h"

extern "C" u32_t sys_now(void) {
    static const auto start = std::chrono::steady_clock::now();
    auto d = std::chrono::steady_clock::now() - start;
    return static_cast<u32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The gateway answers for every internet address: before lwIP's own checks the
// interface takes the destination as its address. A plain field write: the setter
// would abort every open connection.
extern "C" int tallwyn_lwip_ip4_input(struct pbuf* p, struct netif* inp) {
    if (p->len < IP_HLEN) {
        return 0;
    }
    auto* h = static_cast<const struct ip_hdr*>(p->payload);
    ip4_addr_copy(*ip_2_ip4(&inp->ip_addr), h->dest);
    return 0;
}

// Initial sequence numbers must not be guessable by a third party.
extern "C" u32_t tallwyn_lwip_isn(const void*, u16_t, const void*, u16_t) {
    thread_local std::random_device rd;
    return static_cast<u32_t>(rd());
}

extern "C" u32_t tallwyn_lwip_rand(void) {
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<u32_t>(gen());
}
