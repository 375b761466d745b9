// Entity context: set-up and shut-down record their state in the database and on the trace.
#include "lumeko/server/EntityContext.h"

#include <lumeko/common/log/Logger.h>

#include "lumeko/framework/Trace.h"

namespace lumeko::server {

using lumeko::framework::trace;

EntityContext::EntityContext()
    : db_(std::make_shared<Database>()), services_(std::make_shared<ServiceResolver>()) {
    trace("EntityContext::EntityContext");
}

// Stops the task queue before this class's members go, so that no queued task still uses the
// database or services while they are destroyed; the base's own stop then does nothing.
EntityContext::~EntityContext() {
    stop();
    trace("EntityContext::~EntityContext");
}

void EntityContext::setState(const std::string& state) {
    // The state is put, not committed: activate commits right after its put, while initialize's
    // state waits for a later commit.
    db_->put("context", "lumeko.context", nlohmann::json{{"state", state}});
}

// Only warns (trace and server log) and returns; the caller's operation goes on either way, and a
// queue that is stopping already counts as stopped here.
void EntityContext::checkQueueStopped(const char* operation) const {
    // Shutting down under a running queue races with its tasks.
    if (!isRunning()) return;
    trace(std::string("EntityContext::") + operation + " while the task queue runs");
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Server))
        logger->warn("EntityContext::{} called while the task queue runs", operation);
}

void EntityContext::initialize() {
    trace("EntityContext::initialize");
    setState("initialized");
}

void EntityContext::setFileContainer(std::shared_ptr<FileContainer> files) {
    trace("EntityContext::setFileContainer " + (files ? files->directory() : std::string("(none)")));
    files_ = std::move(files);
}

void EntityContext::loadEntities() { trace("EntityContext::loadEntities"); }

void EntityContext::initializeServices() {
    trace("EntityContext::initializeServices " + std::to_string(services_->registered.size()));
}

void EntityContext::activate() {
    trace("EntityContext::activate");
    setState("active");
    db_->commit();
}

void EntityContext::deactivate() {
    trace("EntityContext::deactivate");
    checkQueueStopped("deactivate");
}

void EntityContext::shutdownServices() {
    trace("EntityContext::shutdownServices");
    checkQueueStopped("shutdownServices");
}

void EntityContext::release() {
    trace("EntityContext::release");
    checkQueueStopped("release");
    // Only the file container is let go; the database and service resolver stay until the context
    // is destroyed.
    files_.reset();
}

void EntityContext::commit() { db_->commit(); }
void EntityContext::rollback() { db_->rollback(); }

}  // namespace lumeko::server
