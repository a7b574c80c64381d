// Broker plugin for the local Telvora server: lets an authenticated backend
// deliver a message to one connection by client id, and tells the backend
// which connection published what. See RouteTopics.h for the topics.

#include "RouteTopics.h"

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <fstream>
#include <string>
#include <string_view>

using namespace telvora::server;

namespace {

// Process-wide state for the plugin: id is kept from init so cleanup can unregister the callbacks,
// and the backend credentials are filled from the plugin options at init.
struct Plugin {
    mosquitto_plugin_id_t* id = nullptr;
    std::string backendUser{kDefaultBackendUser};
    std::string backendPassword;
};

Plugin g_plugin;

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Compares without stopping at the first difference, so the answer time does
// not tell how much of a guessed password was right.
bool sameSecret(std::string_view a, std::string_view b)
{
    // Starts at 1 when the lengths differ and walks all of a, reading zero past the end of b, so a
    // length mismatch still fails without an early exit.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

bool isBackend(const mosquitto* client)
{
    const char* user = mosquitto_client_username(client);
    // Goes by the user name alone; onBasicAuth lets that name in only with the backend password,
    // so the name here stands for the authenticated backend.
    return user != nullptr && g_plugin.backendUser == user;
}

// The first level of a prefix ("$telvora"): a filter that starts there could
// reach the protected topics.
std::string_view firstLevel(std::string_view topic)
{
    // Without a slash, find gives npos and the whole topic is returned; "$telvora/route/" gives
    // "$telvora".
    return topic.substr(0, topic.find('/'));
}

bool isProtected(std::string_view topic)
{
    return startsWith(topic, kRoutePrefix) || startsWith(topic, kInboundPrefix);
}

// A client id that can stand as one topic level.
bool routableId(std::string_view id)
{
    // Rejects empty ids and any id holding a level separator or a wildcard, since the id is
    // spliced into the inbound topic as a single level.
    return !id.empty() && id.find_first_of("/+#") == std::string_view::npos;
}

int onBasicAuth(int, void* eventData, void*)
{
    auto* ed = static_cast<mosquitto_evt_basic_auth*>(eventData);
    const std::string_view user = ed->username ? ed->username : "";
    // The backend user needs a password equal to the one read at init; an empty configured
    // password never matches.
    if (user == g_plugin.backendUser) {
        if (ed->password && !g_plugin.backendPassword.empty() && sameSecret(ed->password, g_plugin.backendPassword))
            return MOSQ_ERR_SUCCESS;
        mosquitto_log_printf(MOSQ_LOG_WARNING, "telvora: refused backend login from %s (bad password)",
                             mosquitto_client_id(ed->client));
        return MOSQ_ERR_AUTH;
    }
    // Nobody else may take over the backend's session by its client id.
    const char* clientId = mosquitto_client_id(ed->client);
    // A prefix test, so with the default user a client id such as "telvora-backend-2" is refused
    // as well.
    if (clientId && startsWith(clientId, g_plugin.backendUser)) {
        mosquitto_log_printf(MOSQ_LOG_WARNING, "telvora: refused %s: client id reserved for the backend", clientId);
        return MOSQ_ERR_AUTH;
    }
    // Telvora clients log in with a user name and no password.
    return ed->username ? MOSQ_ERR_SUCCESS : MOSQ_ERR_PLUGIN_DEFER;
}

int onAclCheck(int, void* eventData, void*)
{
    auto* ed = static_cast<mosquitto_evt_acl_check*>(eventData);
    if (isBackend(ed->client))
        return MOSQ_ERR_SUCCESS;
    const std::string_view topic = ed->topic ? ed->topic : "";
    // Subscriptions are judged by first level because a filter such as "$telvora/+/x" can match
    // protected topics without starting with either prefix; publishes and reads are judged by the
    // exact prefixes.
    const bool reachesProtected = ed->access == MOSQ_ACL_SUBSCRIBE
        ? firstLevel(topic) == firstLevel(kRoutePrefix) || firstLevel(topic) == firstLevel(kInboundPrefix)
        : isProtected(topic);
    if (reachesProtected) {
        mosquitto_log_printf(MOSQ_LOG_NOTICE, "telvora: denied %s access %d to %s",
                             mosquitto_client_id(ed->client), ed->access, ed->topic);
        return MOSQ_ERR_ACL_DENIED;
    }
    return MOSQ_ERR_SUCCESS;
}

int onMessage(int, void* eventData, void*)
{
    auto* ed = static_cast<mosquitto_evt_message*>(eventData);
    const std::string_view topic = ed->topic ? ed->topic : "";
    // Backend messages under the route prefix are redelivered to one client; anything else the
    // backend publishes passes through and is not copied inbound.
    if (isBackend(ed->client)) {
        if (!startsWith(topic, kRoutePrefix))
            return MOSQ_ERR_SUCCESS;
        const std::string_view rest = topic.substr(kRoutePrefix.size());
        const size_t slash = rest.find('/');
        // Needs a non-empty id and a non-empty topic: "$telvora/route/abc/news" gives rest
        // "abc/news", slash 3, id "abc", target "news"; rests "abc", "/news" and "abc/" are only
        // logged.
        if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
            mosquitto_log_printf(MOSQ_LOG_WARNING, "telvora: route topic without client id and topic: %s", ed->topic);
            return MOSQ_ERR_SUCCESS;
        }
        const std::string clientId(rest.substr(0, slash));
        const std::string target(rest.substr(slash + 1));
        // Dropped by the broker when that client is not connected.
        const int rc = mosquitto_broker_publish_copy(clientId.c_str(), target.c_str(), static_cast<int>(ed->payloadlen),
                                                     ed->payload, ed->qos, false, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            mosquitto_log_printf(MOSQ_LOG_WARNING, "telvora: cannot route to %s: %s", clientId.c_str(),
                                 mosquitto_strerror(rc));
        return MOSQ_ERR_SUCCESS;
    }
    // A non-backend message on a protected topic is refused before any inbound copy is made.
    if (isProtected(topic))
        return MOSQ_ERR_ACL_DENIED;
    const char* clientId = mosquitto_client_id(ed->client);
    if (!clientId || !routableId(clientId)) {
        mosquitto_log_printf(MOSQ_LOG_NOTICE, "telvora: not forwarding from client id %s", clientId ? clientId : "");
        return MOSQ_ERR_SUCCESS;
    }
    // For client "c1" publishing "chat/x" this gives "$telvora/from/c1/chat/x", sent with the
    // original payload and QoS and without the retain flag.
    const std::string inbound = std::string(kInboundPrefix) + clientId + "/" + std::string(topic);
    mosquitto_broker_publish_copy(nullptr, inbound.c_str(), static_cast<int>(ed->payloadlen), ed->payload, ed->qos,
                                  false, nullptr);
    return MOSQ_ERR_SUCCESS;
}

// One table drives both registration in init and unregistration in cleanup, keeping the two in
// step.
constexpr struct {
    int event;
    MOSQ_FUNC_generic_callback callback;
} kCallbacks[] = {
    {MOSQ_EVT_BASIC_AUTH, onBasicAuth},
    {MOSQ_EVT_ACL_CHECK, onAclCheck},
    {MOSQ_EVT_MESSAGE, onMessage},
};

bool readPassword(const std::string& path)
{
    std::ifstream in(path);
    if (!in || !std::getline(in, g_plugin.backendPassword))
        return false;
    // Only the first line counts; trailing carriage returns and spaces are stripped so a file with
    // CRLF endings still matches, and a password left empty counts as unreadable.
    while (!g_plugin.backendPassword.empty() && (g_plugin.backendPassword.back() == '\r' || g_plugin.backendPassword.back() == ' '))
        g_plugin.backendPassword.pop_back();
    return !g_plugin.backendPassword.empty();
}

} // namespace

extern "C" {

int mosquitto_plugin_version(int count, const int* versions)
{
    // Accepts only plugin interface version 5 among those the broker offers; -1 tells the broker
    // none fits.
    for (int i = 0; i < count; ++i)
        if (versions[i] == 5)
            return 5;
    return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void** userdata, mosquitto_opt* options, int count)
{
    // Resets to defaults first, so the backend user stays at the default name unless the option
    // sets it.
    g_plugin = Plugin{};
    g_plugin.id = identifier;
    *userdata = &g_plugin;
    std::string passwordFile;
    for (int i = 0; i < count; ++i) {
        const std::string_view key = options[i].key;
        if (key == kOptBackendUser)
            g_plugin.backendUser = options[i].value;
        else if (key == kOptBackendPasswordFile)
            passwordFile = options[i].value;
    }
    // Without a password the route would be open to anyone naming the backend user.
    if (g_plugin.backendUser.empty() || passwordFile.empty() || !readPassword(passwordFile)) {
        // An empty user, a missing option, or an unreadable or empty password file all end init
        // with MOSQ_ERR_INVAL before any callback is registered.
        mosquitto_log_printf(MOSQ_LOG_ERR, "telvora: plugin_opt_%s and a readable plugin_opt_%s are required",
                             std::string(kOptBackendUser).c_str(), std::string(kOptBackendPasswordFile).c_str());
        return MOSQ_ERR_INVAL;
    }
    for (const auto& cb : kCallbacks) {
        if (mosquitto_callback_register(identifier, cb.event, cb.callback, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
            return MOSQ_ERR_UNKNOWN;
    }
    mosquitto_log_printf(MOSQ_LOG_INFO, "telvora: routing for backend user %s", g_plugin.backendUser.c_str());
    return MOSQ_ERR_SUCCESS;
}

int mosquitto_plugin_cleanup(void*, mosquitto_opt*, int)
{
    for (const auto& cb : kCallbacks)
        mosquitto_callback_unregister(g_plugin.id, cb.event, cb.callback, nullptr);
    // Resets the state, dropping the password held in memory.
    g_plugin = Plugin{};
    return MOSQ_ERR_SUCCESS;
}

} // extern "C"
