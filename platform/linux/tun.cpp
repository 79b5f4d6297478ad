/*
 * Creates a Linux TUN interface and wraps its descriptor as a tunDevice driven by asio. createTun
 * opens /dev/net/tun without blocking, binds it to the requested name with TUNSETIFF and keeps the
 * name the kernel reports back. readBatch drains whatever packets are ready, up to 32, and waits
 * for readability only when none were. writeBatch hands packets to the kernel one at a time and
 * drops those it refuses. Closing the descriptor ends the interface, and each operation first
 * checks that it is still open.
 */
#include "platform/tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tallwyn::platform {

namespace asio = boost::asio;

namespace {

// Upper bound on packets readBatch gathers per call, also reported by batchSize.
constexpr size_t tunBatchSize = 32;
// Larger than any packet the kernel hands a TUN reader, so none is ever cut short.
constexpr size_t tunReadBuffer = 65536;

std::string errnoText(int err) {
    return std::generic_category().message(err);
}

class linuxTun : public tunDevice {
  public:
    // Takes ownership of fd; the single read buffer is reused for every packet, which is copied
    // out by its length.
    linuxTun(asio::any_io_executor ex, int fd, std::string name)
        : fd_(ex, fd), name_(std::move(name)), buf_(tunReadBuffer) {}

    ~linuxTun() override { close(); }

    Result<std::string> name() override {
        if (!fd_.is_open()) return fail("the adapter is closed");
        return name_;
    }

    size_t batchSize() const override { return tunBatchSize; }

    // Returns once at least one packet is read; packets is cleared first, so it holds only this
    // batch.
    asio::awaitable<Status> readBatch(std::vector<std::vector<uint8_t>>& packets) override {
        packets.clear();
        for (;;) {
            if (!fd_.is_open()) co_return fail("the adapter is closed");
            while (packets.size() < tunBatchSize) {
                ssize_t n = ::read(fd_.native_handle(), buf_.data(), buf_.size());
                if (n < 0) {
                    // The kernel has nothing more for now: return what was gathered, or wait below
                    // if nothing was.
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    if (errno == EINTR) continue;
                    co_return fail(errnoText(errno));
                }
                packets.emplace_back(buf_.begin(), buf_.begin() + n);
            }
            if (!packets.empty()) co_return Status{};
            // Closing the descriptor cancels this wait, so the open check after it tells a
            // shutdown apart from a real error.
            auto result = co_await fd_.async_wait(asio::posix::descriptor_base::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
            auto ec = std::get<0>(result);
            if (!fd_.is_open()) co_return fail("the adapter is closed");
            if (ec) co_return fail(ec.message());
        }
    }

    Status writeBatch(const std::vector<std::span<const uint8_t>>& packets) override {
        if (!fd_.is_open()) return fail("the adapter is closed");
        for (const auto& pkt : packets) {
            ssize_t n;
            do {
                n = ::write(fd_.native_handle(), pkt.data(), pkt.size());
            } while (n < 0 && errno == EINTR);
            if (n >= 0) continue;
            // No room in the kernel's queue: dropped, as on a busy link. A packet the
            // kernel refuses (not IPv4 or IPv6) is dropped alone; the device is fine.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINVAL)
                continue;
            return fail(errnoText(errno));
        }
        return {};
    }

    // The interface is not persistent: it goes away with its last descriptor.
    void close() override {
        // Errors are ignored, and a second call, as from the destructor, finds nothing open.
        boost::system::error_code ignored;
        fd_.close(ignored);
    }

  private:
    asio::posix::stream_descriptor fd_;
    std::string name_;
    std::vector<uint8_t> buf_;
};

}  // namespace

Result<std::unique_ptr<tunDevice>> createTun(asio::any_io_executor ex, const std::string& name,
                                             const std::string&, int) {
    // The name plus its terminating zero must fit in ifr_name; the zeroed ifreq supplies that
    // zero.
    if (name.empty() || name.size() >= IFNAMSIZ) return fail("invalid interface name " + name);
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("cannot open /dev/net/tun: " + errnoText(errno));
    ifreq ifr{};
    // IFF_NO_PI: packets come and go as bare IP, without the packet-information header.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        int err = errno;
        ::close(fd);
        return fail("cannot create " + name + ": " + errnoText(err));
    }
    // TUNSETIFF writes back the name in use, which can differ from the request, for example when
    // it holds a %d pattern.
    std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    return std::unique_ptr<tunDevice>(new linuxTun(ex, fd, std::move(actual)));
}

}  // namespace tallwyn::platform
