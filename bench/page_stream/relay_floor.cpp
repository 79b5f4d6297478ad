// What a simple device->page relay costs on this machine: three processes (device, relay,
// page) around a pty and a loopback TCP connection, the relay doing nothing but reads of
// up to 4096 bytes and one send of each as a WebSocket frame, the page parsing the
// frames. Beside it, the bare pty read by the page itself. Prints figures, judges nothing.
//
//   relay_floor [MIB] [ROUNDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double threadCPU() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

struct result {
    double mbps = 0, relayCPU = 0, pageCPU = 0, perMessage = 0;
};

// The device: writes `total` bytes into the pty master as fast as it takes them.
pid_t startDevice(int master, size_t total) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    std::vector<char> b(65536, 'x');
    for (size_t off = 0; off < total;) {
        ssize_t n = write(master, b.data(), std::min(b.size(), total - off));
        if (n > 0) off += static_cast<size_t>(n);
    }
    _exit(0);
}

// The relay: one read of up to 4096 bytes, sent as one frame, then the next read; it
// waits for the pty only when a read finds nothing. (Several reads per send stalled now
// and then for minutes on this machine, a wake-up lost between the terminal and the
// edge-triggered wait, not yet understood, so this floor takes one read per send.)
void relay(int tty, int sock, size_t total, int report) {
    double c0 = threadCPU();
    fcntl(tty, F_SETFL, O_NONBLOCK);
    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = tty;
    epoll_ctl(ep, EPOLL_CTL_ADD, tty, &ev);
    char buf[4096];
    unsigned char head[4] = {0x82, 126, 0, 0};
    for (size_t got = 0; got < total;) {
        ssize_t n = read(tty, buf, sizeof buf);
        if (n <= 0) {
            epoll_event e;
            epoll_wait(ep, &e, 1, -1);
            continue;
        }
        got += static_cast<size_t>(n);
        head[2] = static_cast<unsigned char>(n >> 8), head[3] = static_cast<unsigned char>(n);
        iovec iov[2] = {{head, 4}, {buf, static_cast<size_t>(n)}};
        // A blocking socket: a short send only happens when a signal interrupts it.
        size_t left = 4 + static_cast<size_t>(n), idx = 0;
        while (left > 0) {
            msghdr mh{};
            mh.msg_iov = &iov[idx];
            mh.msg_iovlen = 2 - idx;
            ssize_t w = sendmsg(sock, &mh, 0);
            if (w < 0) continue;
            left -= static_cast<size_t>(w);
            for (size_t done = static_cast<size_t>(w); done > 0 && idx < 2;) {
                size_t take = std::min(done, iov[idx].iov_len);
                iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + take;
                iov[idx].iov_len -= take;
                done -= take;
                if (iov[idx].iov_len == 0) ++idx;
            }
        }
    }
    double cpu = threadCPU() - c0;
    if (write(report, &cpu, sizeof cpu) != sizeof cpu) _exit(1);
}

result run(size_t total, bool bare) {
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) die("openpty");
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    result r;
    auto t0 = std::chrono::steady_clock::now();
    if (bare) {
        pid_t dev = startDevice(master, total);
        std::vector<char> buf(1 << 20);
        size_t got = 0, reads = 0;
        double c0 = threadCPU();
        while (got < total) {
            ssize_t n = read(slave, buf.data(), 4096);
            if (n > 0) got += static_cast<size_t>(n), ++reads;
        }
        r.pageCPU = (threadCPU() - c0) / (static_cast<double>(total) / 1e9);
        r.perMessage = static_cast<double>(total) / static_cast<double>(reads);
        waitpid(dev, nullptr, 0);
    } else {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0)
            die("listen");
        socklen_t al = sizeof a;
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &al);
        int page = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(page, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
        int conn = accept(l, nullptr, nullptr);
        int one = 1;
        setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int report[2];
        if (pipe(report) != 0) die("pipe");
        pid_t dev = startDevice(master, total);
        pid_t rel = fork();
        if (rel == 0) {
            relay(slave, conn, total, report[1]);
            _exit(0);
        }
        // The page: parses the frames and counts the payload.
        std::vector<unsigned char> buf(1 << 20);
        size_t payload = 0, frames = 0, need = 0, headLen = 0;
        unsigned char head[4];
        double c0 = threadCPU();
        while (payload < total) {
            ssize_t n = read(page, buf.data(), buf.size());
            if (n <= 0) die("page read");
            for (size_t i = 0; i < static_cast<size_t>(n);) {
                if (need == 0) {
                    head[headLen++] = buf[i++];
                    if (headLen == 4)
                        need = static_cast<size_t>(head[2] << 8 | head[3]), headLen = 0, ++frames;
                } else {
                    size_t take = std::min(need, static_cast<size_t>(n) - i);
                    i += take, need -= take, payload += take;
                }
            }
        }
        r.pageCPU = (threadCPU() - c0) / (static_cast<double>(total) / 1e9);
        r.perMessage = static_cast<double>(total) / static_cast<double>(frames);
        waitpid(dev, nullptr, 0);
        if (read(report[0], &r.relayCPU, sizeof r.relayCPU) != sizeof r.relayCPU) die("report");
        r.relayCPU /= static_cast<double>(total) / 1e9;
        waitpid(rel, nullptr, 0);
        close(page), close(conn), close(l), close(report[0]), close(report[1]);
    }
    auto t1 = std::chrono::steady_clock::now();
    r.mbps = static_cast<double>(total) / std::chrono::duration<double>(t1 - t0).count() / 1e6;
    close(master), close(slave);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    size_t total = static_cast<size_t>(argc > 1 ? std::atoi(argv[1]) : 256) << 20;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::printf("%-28s %10s %14s %13s %12s\n", "device->page", "MB/s", "relay CPU s/GB",
                "page CPU s/GB", "bytes/msg");
    for (int i = 0; i < rounds; ++i) {
        for (bool bare : {true, false}) {
            result r = run(total, bare);
            std::string name = bare ? "bare pty (page reads it)" : "relay, one read per send";
            std::printf("%-28s %10.1f %14.2f %13.2f %12.0f\n", name.c_str(), r.mbps, r.relayCPU,
                        r.pageCPU, r.perMessage);
            std::fflush(stdout);
        }
    }
}
