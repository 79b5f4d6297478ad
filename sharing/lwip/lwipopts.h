#pragma once

// lwIP settings for the userspace gateway: one interface, IPv4 with TCP and UDP, driven
// from a single strand without an operating-system layer.

#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0

// Pool counts are not enforced with these; the gateway's own caps are the limits.
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_TCP 1
#define LWIP_UDP 1
// Without it lwIP would answer echo requests for every address it accepts.
#define LWIP_ICMP 0
#define LWIP_RAW 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_STATS 0
#define LWIP_SINGLE_NETIF 1
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0

// Several peers reach the same internet address and port, so listeners and UDP
// endpoints share bindings.
#define SO_REUSE 1
#define LWIP_TCP_PCB_NUM_EXT_ARGS 1

// The interface MTU is 230, so peers are offered 190.
#define TCP_MSS 190
// Receive window: about two round trips of the radio link (roughly 1 KiB/s with a
// round trip near 2 s), so a peer's burst stays small and memory per flow bounded.
#define TCP_WND 4096
// The pacer sends a full frame about every 0.5 s and drops frames older than 3 s. Five
// segments unacknowledged keep it fed (an acknowledgement is back about 0.6 s after a
// segment leaves) while the last waits about 2 s; with six it waited 2.5 s and went stale
// whenever an interactive frame went first, and lwIP (no SACK) then waited for a time-out.
// With three the pacer ran dry between acknowledgements: pages took up to 14 % longer.
#define TCP_SND_BUF (5 * TCP_MSS)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
#define TCP_QUEUE_OOSEQ 1
// Round trips and the resend timer are counted in slow ticks, twice this; with lwIP's
// 250 ms a round trip of 0.6 s was measured as 0.5 or 1 s.
#define TCP_TMR_INTERVAL 100
#define LWIP_TCP_SACK_OUT 0
#define LWIP_WND_SCALE 0
#define TCP_LISTEN_BACKLOG 0

#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

#define LWIP_HOOK_FILENAME "gateway_hooks.h"
#define LWIP_HOOK_IP4_INPUT(p, inp) tallwyn_lwip_ip4_input((p), (inp))
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
    tallwyn_lwip_isn((local_ip), (local_port), (remote_ip), (remote_port))
#define LWIP_RAND() tallwyn_lwip_rand()

// LWIP_DEBUG stays undefined: lwIP prints its diagnostics whenever the name is defined,
// whatever its value, and nobody reads our standard output.
