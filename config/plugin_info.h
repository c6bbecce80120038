// One plug-in registration.
#pragma once

#include <string>

namespace crashreporter {

struct PluginInfo {
    std::string name;        // recognises the plug-in's module in a dump; may be empty
    std::string pluginID;    // non-empty, distinct among the loaded registrations
    std::string crashUrl;    // where this plug-in's dumps are posted
    std::string apiKey;      // sent as "X-API-Key"; never logged or reported
    std::string compression{}; // "deflate" compresses the ZIP entry; anything else stores it
};

} // namespace crashreporter
