// `send`: the JSON command protocol. A request {"id", "method", "params"} runs the
// command named by "method"; only "getChangeSet" answers, through `receive`.
#include <string_view>

#include "ChangeSet.h"
#include "LumekoServices.h"
#include "Private.h"
#include "ServiceUtils.h"

namespace lumeko::services {

namespace {

using Command = void (*)(LumekoServices&, Private&, const nlohmann::json& request, const nlohmann::json& reply);

struct CommandEntry {
    std::string_view method;
    Command run;
};

void getChangeSet(LumekoServices& self, Private& d, const nlohmann::json&, const nlohmann::json& reply) {
    nlohmann::json current = reply;
    current["result"] = {{"services", d.deviceObjects()}};
    const nlohmann::json previous =
        d.lastState.is_object() && d.lastState.contains("result") ? d.lastState["result"] : nlohmann::json();
    const nlohmann::json answer = {{"id", reply["id"]}, {"result", changeSet(previous, current["result"])}};
    emit self.receive(jsonToVariantMap(answer));
    d.lastState = std::move(current);
}

void reconnect(LumekoServices&, Private& d, const nlohmann::json&, const nlohmann::json&) { d.lastState = nullptr; }

// Compared in this order; the first match runs.
constexpr CommandEntry kCommands[] = {
    {"getChangeSet", &getChangeSet},
    {"reconnect", &reconnect},
};

}  // namespace

void LumekoServices::send(QVariantMap jsonData) {
    const nlohmann::json request = variantMapToJson(jsonData);
    const nlohmann::json reply = {{"id", request.contains("id") ? request["id"] : nlohmann::json()}};
    const auto method = request.find("method");
    if (method == request.end() || !method->is_string()) return;
    for (const auto& command : kCommands) {
        if (command.method == method->get_ref<const std::string&>()) {
            command.run(*this, *d, request, reply);
            return;
        }
    }
}

}  // namespace lumeko::services
