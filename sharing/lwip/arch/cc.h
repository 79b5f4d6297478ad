#pragma once

// Compiler and platform glue for lwIP (gcc and clang, Linux and mingw-w64).

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// mingw has no <endian.h> definition of BYTE_ORDER; every target here is little-endian.
#ifndef BYTE_ORDER
#define BYTE_ORDER LITTLE_ENDIAN
#endif
#ifndef LITTLE_ENDIAN
#define LITTLE_ENDIAN 1234
#endif
#ifndef BIG_ENDIAN
#define BIG_ENDIAN 4321
#endif

#define lwip_htons(x) __builtin_bswap16((uint16_t)(x))
#define lwip_htonl(x) __builtin_bswap32((uint32_t)(x))

#define LWIP_NO_UNISTD_H 0
#define LWIP_TIMEVAL_PRIVATE 0

#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        printf x;             \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                                     \
    do {                                                                            \
        fprintf(stderr, "lwip assertion \"%s\" at %s:%d\n", x, __FILE__, __LINE__); \
        abort();                                                                    \
    } while (0)
