// A minimal WebSocket-to-pty relay: the yardstick of what any bridge process costs on
// this machine. After the handshake (the WebSocket library's, for correctness) it uses
// raw system calls on one thread: each read of the pty, up to 4096 bytes, becomes one
// binary frame written at once; the page's frames are unmasked in place and written to
// the pty. No queues beyond one buffer per direction, no control frames, no checks a
// real bridge needs. One page at a time.
//
//   page_relay PORT PTY
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

// Bytes waiting for one descriptor, written as it takes them.
struct outBuf {
    std::vector<unsigned char> data;
    size_t off = 0;
    size_t size() const { return data.size() - off; }
    // True when everything went out.
    bool flush(int fd) {
        while (size() > 0) {
            ssize_t n = write(fd, data.data() + off, size());
            if (n < 0) return false;
            off += static_cast<size_t>(n);
        }
        data.clear();
        off = 0;
        return true;
    }
};

// Serves one page until it goes away.
void serve(int sock, int tty) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = tty;
    epoll_ctl(ep, EPOLL_CTL_ADD, tty, &ev);
    ev.data.fd = sock;
    epoll_ctl(ep, EPOLL_CTL_ADD, sock, &ev);
    outBuf toPage, toTty;
    std::vector<unsigned char> pending;  // the page's bytes not yet parsed
    unsigned char rd[4096];
    std::vector<unsigned char> chunk(64 * 1024);
    uint32_t ttyEvents = EPOLLIN, sockEvents = EPOLLIN;
    for (;;) {
        // Each side is read only while the other side has taken what came before.
        const uint32_t in = EPOLLIN, out = EPOLLOUT;
        uint32_t wantTty = (toPage.size() == 0 ? in : 0u) | (toTty.size() > 0 ? out : 0u);
        uint32_t wantSock = (toTty.size() == 0 ? in : 0u) | (toPage.size() > 0 ? out : 0u);
        if (wantTty != ttyEvents) {
            ev.events = ttyEvents = wantTty;
            ev.data.fd = tty;
            epoll_ctl(ep, EPOLL_CTL_MOD, tty, &ev);
        }
        if (wantSock != sockEvents) {
            ev.events = sockEvents = wantSock;
            ev.data.fd = sock;
            epoll_ctl(ep, EPOLL_CTL_MOD, sock, &ev);
        }
        epoll_event got[2];
        int k = epoll_wait(ep, got, 2, -1);
        for (int i = 0; i < k; ++i) {
            int fd = got[i].data.fd;
            if (fd == tty) {
                if ((got[i].events & EPOLLOUT) && !toTty.flush(tty) && errno != EAGAIN) goto out;
                if (got[i].events & EPOLLIN && toPage.size() == 0) {
                    ssize_t n = read(tty, rd, sizeof rd);
                    if (n <= 0) continue;
                    unsigned char head[4] = {0x82, 0, 0, 0};
                    size_t hl = 2;
                    if (n < 126) {
                        head[1] = static_cast<unsigned char>(n);
                    } else {
                        head[1] = 126, head[2] = static_cast<unsigned char>(n >> 8),
                        head[3] = static_cast<unsigned char>(n), hl = 4;
                    }
                    iovec iov[2] = {{head, hl}, {rd, static_cast<size_t>(n)}};
                    ssize_t w = writev(sock, iov, 2);
                    size_t sent = w > 0 ? static_cast<size_t>(w) : 0;
                    if (w < 0 && errno != EAGAIN) goto out;
                    if (sent < hl + static_cast<size_t>(n)) {
                        std::vector<unsigned char> all(head, head + hl);
                        all.insert(all.end(), rd, rd + n);
                        toPage.data.assign(all.begin() + static_cast<ptrdiff_t>(sent), all.end());
                    }
                }
            } else {
                if ((got[i].events & EPOLLOUT) && !toPage.flush(sock) && errno != EAGAIN) goto out;
                if ((got[i].events & (EPOLLIN | EPOLLHUP)) && toTty.size() == 0) {
                    ssize_t n = read(sock, chunk.data(), chunk.size());
                    if (n == 0 || (n < 0 && errno != EAGAIN)) goto out;
                    if (n < 0) continue;
                    pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
                    // Whole frames go to the pty; a partial one waits for its rest.
                    size_t p = 0;
                    for (;;) {
                        if (pending.size() - p < 2) break;
                        size_t len = pending[p + 1] & 0x7f, hl = 2;
                        if (len == 126) {
                            if (pending.size() - p < 4) break;
                            len = static_cast<size_t>(pending[p + 2]) << 8 | pending[p + 3], hl = 4;
                        } else if (len == 127) {
                            if (pending.size() - p < 10) break;
                            len = 0;
                            for (int b = 0; b < 8; ++b) len = len << 8 | pending[p + 2 + b];
                            hl = 10;
                        }
                        bool masked = pending[p + 1] & 0x80;
                        size_t total = hl + (masked ? 4 : 0) + len;
                        if (pending.size() - p < total) break;
                        unsigned char* mask = &pending[p + hl];
                        unsigned char* body = &pending[p + hl + (masked ? 4 : 0)];
                        if (masked)
                            for (size_t j = 0; j < len; ++j) body[j] ^= mask[j & 3];
                        if ((pending[p] & 0x0f) == 2 || (pending[p] & 0x0f) == 0)
                            toTty.data.insert(toTty.data.end(), body, body + len);
                        else if ((pending[p] & 0x0f) == 8)
                            goto out;
                        p += total;
                    }
                    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(p));
                    if (!toTty.flush(tty) && errno != EAGAIN) goto out;
                }
            }
        }
    }
out:
    close(ep);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: page_relay PORT PTY\n");
        return 2;
    }
    try {
        asio::io_context io;
        tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::atoi(argv[1]))});
        for (;;) {
            tcp::socket s(io);
            acc.accept(s);
            websocket::stream<tcp::socket> ws(std::move(s));
            boost::system::error_code ec;
            ws.accept(ec);
            if (ec) continue;
            // A probe that connects and leaves gets no pty.
            int tty = open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (tty < 0) {
                std::perror(argv[2]);
                return 1;
            }
            int sock = ws.next_layer().native_handle();
            int one = 1;
            setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
            serve(sock, tty);
            close(tty);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_relay: %s\n", e.what());
        return 1;
    }
}
