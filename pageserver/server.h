#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "pageserver/constants.h"
#include "pageserver/http.h"
#include "pageserver/netstatus.h"
#include "pageserver/owners.h"

namespace tallwyn {

using statusFunc = std::function<void(const std::string& text, bool active)>;

// The connected pages. Shared with every admitted page's slot, so a page that outlives
// the server still leaves safely.
class pageList {
  public:
    // Adds who unless limit pages are connected already; stop ends that page.
    bool add(const void* who, size_t limit, std::function<void()> stop);
    void remove(const void* who);
    size_t size() const;
    // Asks every page to end (io thread).
    void stopAll();

  private:
    mutable std::mutex mu_;  // guards pages_; never held with another lock
    std::map<const void*, std::function<void()>> pages_;
};

// A page's place among the connected pages; it leaves when destroyed, if not before.
class pageSlot {
  public:
    pageSlot() = default;
    pageSlot(std::shared_ptr<pageList> list, const void* who) : list_(std::move(list)), who_(who) {}
    pageSlot(pageSlot&& o) noexcept : list_(std::move(o.list_)), who_(o.who_) {}
    pageSlot& operator=(pageSlot&& o) noexcept;
    ~pageSlot() { leave(); }

    bool admitted() const { return list_ != nullptr; }
    void leave();

  private:
    std::shared_ptr<pageList> list_;
    const void* who_ = nullptr;
};

// The process-wide object shared by the page server, the network bridge and the tray.
class server {
  public:
    server(boost::asio::io_context& io, std::string version, std::vector<std::string> extraOrigin,
           statusFunc status, bool netUseRoute);

    boost::asio::io_context& io;
    const std::string version;
    const std::vector<std::string> extraOrigin;
    const bool netUseRoute;

    // Replaced before serving starts (the tray's ready step, the no-tray entry).
    void setStatus(statusFunc f) { status_ = std::move(f); }
    bool hasStatus() const { return static_cast<bool>(status_); }

    // Serves the listener until accepting fails or close is called; returns the error.
    boost::asio::awaitable<Error> serve(boost::asio::ip::tcp::acceptor& listener);
    // Stops accepting, ends every page (each closes its port) and waits for them, up to
    // closeWait.
    boost::asio::awaitable<void> close();
    static constexpr std::chrono::seconds closeWait{3};

    // Where blocking calls run (port listing, serial open and close). Unset, they run
    // in place; the app gives the runtime's pool.
    void setOffload(offloadFn f) { offload_ = std::move(f); }
    boost::asio::awaitable<void> offload(std::function<void()> job);

    // Admits a page unless maxPages are connected; the slot leaves when dropped. stop
    // ends the page's session (io thread).
    pageSlot admit(const void* page, std::function<void()> stop = {});
    size_t pageCount() const { return pages_->size(); }
    bool busy() const { return pageCount() > 0; }

    const std::shared_ptr<portRegistry>& ports() const { return ports_; }
    Status claim(const std::string& name, portOwner& owner) { return ports_->claim(name, owner); }
    void release(const std::string& name, const portOwner& owner) { ports_->release(name, owner); }

    void refreshStatus();

    // The network plugs its status in here while the process runs; unset, the network
    // shows as never joined.
    void setNetStatusSource(netStatusSource* src) { net_.store(src); }
    netStatus netStatusNow();

    // The body of /info, with its line end.
    std::string infoBody();

  private:
    boost::asio::awaitable<void> handleConnection(boost::asio::ip::tcp::socket sock);

    statusFunc status_;
    offloadFn offload_;
    boost::asio::ip::tcp::acceptor* listener_ = nullptr;  // while serving (io thread)
    std::shared_ptr<pageList> pages_ = std::make_shared<pageList>();
    std::shared_ptr<portRegistry> ports_ = std::make_shared<portRegistry>();
    std::atomic<netStatusSource*> net_{nullptr};
    std::shared_ptr<httpConnections> conns_ = std::make_shared<httpConnections>();
};

}  // namespace tallwyn
