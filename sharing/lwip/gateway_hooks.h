#pragma once

// Functions the gateway gives lwIP; defined in sharing/gateway.cpp.

#include "lwip/arch.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;

// Makes the interface accept the packet's destination as its own address.
int tallwyn_lwip_ip4_input(struct pbuf* p, struct netif* inp);
u32_t tallwyn_lwip_isn(const void* local_ip, u16_t local_port, const void* remote_ip,
                       u16_t remote_port);
u32_t tallwyn_lwip_rand(void);

#ifdef __cplusplus
}
#endif
