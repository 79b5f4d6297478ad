#pragma once

namespace tallwyn::platform {

// Tells running applications that the user's proxy settings changed (WinINet's
// "settings changed" then "refresh"). Does nothing where there is no such service.
void refreshProxySettings();

}  // namespace tallwyn::platform
