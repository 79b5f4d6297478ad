#include "platform/inet.h"

namespace tallwyn::platform {

// Linux applications read proxy settings when they make a connection; nobody to notify.
void refreshProxySettings() {}

}  // namespace tallwyn::platform
