#pragma once

// The topic convention between the broker plugin and a backend, shared by the
// plugin, the demo backend and the test fixture.
//
//   backend -> client:  the backend publishes to  ROUTE + <client id> + "/" + <topic>
//                       and the plugin delivers <topic> to that one connection,
//                       whether it subscribed to anything or not.
//   client -> backend:  everything a client publishes is also copied by the plugin to
//                       INBOUND + <client id> + "/" + <topic>, so the backend learns
//                       which connection sent it (the registration carries no id).
//
// Only the backend account (user name plus password, checked by the plugin) may
// publish under ROUTE or read and subscribe under INBOUND.

#include <string_view>

namespace telvora::server {

inline constexpr std::string_view kRoutePrefix = "$telvora/route/";
inline constexpr std::string_view kInboundPrefix = "$telvora/from/";
inline constexpr std::string_view kDefaultBackendUser = "telvora-backend";

// Plugin options (plugin_opt_<name> in the broker config).
inline constexpr std::string_view kOptBackendUser = "backend_user";
inline constexpr std::string_view kOptBackendPasswordFile = "backend_password_file";

} // namespace telvora::server
