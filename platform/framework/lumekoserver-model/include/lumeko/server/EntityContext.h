// The entity context: database, service resolver and task queue of one server, with its
// set-up and shut-down operations.
#pragma once

#include <memory>
#include <string>

#include "lumeko/server/Database.h"
#include "lumeko/server/HostInterface.h"
#include "lumeko/server/QueuedAccessor.h"
#include "lumeko/server/Singleton.h"

namespace lumeko::server {

class EntityContext : public QueuedAccessor<EntityContext>,
                      public ISingleton,
                      public std::enable_shared_from_this<EntityContext> {
public:
    EntityContext();
    ~EntityContext() override;

    // Set-up, in this order.
    virtual void initialize();
    virtual void setFileContainer(std::shared_ptr<FileContainer> files);
    virtual void loadEntities();
    virtual void initializeServices();
    virtual void activate();
    // Shut-down operations.
    virtual void deactivate();
    virtual void shutdownServices();
    virtual void release();

    std::shared_ptr<Database> db() const { return db_; }
    std::shared_ptr<ServiceResolver> services() const { return services_; }
    std::shared_ptr<FileContainer> files() const { return files_; }

    void commit();
    void rollback();

private:
    void setState(const std::string& state);
    void checkQueueStopped(const char* operation) const;

    std::shared_ptr<Database> db_;
    std::shared_ptr<ServiceResolver> services_;
    std::shared_ptr<FileContainer> files_;
};

}  // namespace lumeko::server
