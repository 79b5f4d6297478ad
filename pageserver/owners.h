#pragma once

// Which serial port belongs to whom. A port has at most one owner: a page, or the LoRa
// network bridge. Owners leave the table when they go, so no path leaves a port held
// by an owner that no longer exists.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tallwyn {

class portRegistry;

// One owner of ports; releases every port it still holds when destroyed. Not copyable:
// the table knows an owner by its address.
class portOwner {
  public:
    enum class kind { page, network };

    // A page, named by the Origin it connected from.
    portOwner(std::shared_ptr<portRegistry> reg, std::string origin);
    // The LoRa network bridge.
    explicit portOwner(std::shared_ptr<portRegistry> reg);
    ~portOwner();
    portOwner(const portOwner&) = delete;
    portOwner& operator=(const portOwner&) = delete;

    kind what() const { return kind_; }
    // The page's origin; the network's own origin text for the bridge.
    const std::string& origin() const { return origin_; }
    // The words naming the owner in an "in use" message.
    std::string name() const;
    // The short name in the status text: the page's host, or "lora-network".
    std::string shortName() const;

  private:
    // Shared, so an owner that outlives its server still leaves safely.
    std::shared_ptr<portRegistry> reg_;
    kind kind_;
    std::string origin_;
};

// A port name as ownership sees it: trimmed and upper-cased, so com5 and " COM5 " are
// one port.
std::string portKey(std::string_view name);

class portRegistry {
  public:
    // Makes owner the port's owner, or fails with the "in use" message naming the
    // current one. Claiming a port one already holds succeeds.
    Status claim(const std::string& name, portOwner& owner);
    // Ends owner's hold on the port; nothing happens when someone else holds it.
    void release(const std::string& name, const portOwner& owner);
    // The name of the port's owner, if it has one.
    std::optional<std::string> ownerName(const std::string& name) const;
    // "KEY -> short owner name" for every held port.
    std::vector<std::string> entries() const;

  private:
    friend class portOwner;
    void releaseAll(const portOwner& owner);

    mutable std::mutex mu_;  // guards owners_; never held with another lock
    std::map<std::string, const portOwner*> owners_;
};

}  // namespace tallwyn
