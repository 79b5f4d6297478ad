#include "platform/registry.h"

namespace tallwyn::platform {

namespace {
const char notFoundTag = 0;
}
const void* const errValueNotFound = &notFoundTag;

namespace {
// Linux keeps no registry; the desktop's own settings stand in where a feature needs one.
class noRegistry : public registry {
  public:
    Result<std::unique_ptr<registryKey>> open(const std::string&, unsigned) override {
        return unavailable();
    }
    Result<std::unique_ptr<registryKey>> create(const std::string&, unsigned) override {
        return unavailable();
    }

  private:
    static std::unexpected<Error> unavailable() {
        return fail("this system has no Windows registry");
    }
};
}  // namespace

registry& currentUserRegistry() {
    static noRegistry r;
    return r;
}

}  // namespace tallwyn::platform
