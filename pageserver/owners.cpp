/*
 * Keeps a mutex-guarded map from normalised port name to the address of the owner holding it, and
 * ties each owner's lifetime to its entries. claim, release and ownerName pass the name through
 * portKey first, so stores and lookups agree. portOwner's destructor calls releaseAll, which
 * removes every key still pointing at it before that address can dangle.
 */
#include "pageserver/owners.h"

#include "common/text.h"
#include "pageserver/constants.h"
#include "pageserver/origin.h"

namespace tallwyn {

portOwner::portOwner(std::shared_ptr<portRegistry> reg, std::string origin)
    : reg_(std::move(reg)), kind_(kind::page), origin_(std::move(origin)) {}

portOwner::portOwner(std::shared_ptr<portRegistry> reg)
    : reg_(std::move(reg)), kind_(kind::network), origin_(netOwnerOrigin) {}

portOwner::~portOwner() {
    // The owner holds a shared_ptr to the registry, so the registry is still alive here even if
    // the server has gone.
    reg_->releaseAll(*this);
}

std::string portOwner::name() const {
    if (kind_ == kind::network) return "the LoRa network";
    return "the page from " + hostOf(origin_);
}

std::string portOwner::shortName() const {
    return hostOf(origin_);
}

std::string portKey(std::string_view name) {
    return toUpper(trimSpace(name));
}

Status portRegistry::claim(const std::string& name, portOwner& owner) {
    std::lock_guard lock(mu_);
    auto key = portKey(name);
    auto it = owners_.find(key);
    // A repeat claim by the same owner gets past this check and rewrites the same entry, so it
    // succeeds.
    if (it != owners_.end() && it->second != &owner)
        return fail(name + " is in use by " + it->second->name() + "; disconnect it there first");
    owners_[key] = &owner;
    return {};
}

void portRegistry::release(const std::string& name, const portOwner& owner) {
    std::lock_guard lock(mu_);
    auto it = owners_.find(portKey(name));
    if (it != owners_.end() && it->second == &owner) owners_.erase(it);
}

void portRegistry::releaseAll(const portOwner& owner) {
    std::lock_guard lock(mu_);
    std::erase_if(owners_, [&](const auto& e) { return e.second == &owner; });
}

std::optional<std::string> portRegistry::ownerName(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = owners_.find(portKey(name));
    if (it == owners_.end()) return std::nullopt;
    return it->second->name();
}

std::vector<std::string> portRegistry::entries() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(owners_.size());
    for (const auto& [key, owner] : owners_) out.push_back(key + " -> " + owner->shortName());
    return out;
}

}  // namespace tallwyn
