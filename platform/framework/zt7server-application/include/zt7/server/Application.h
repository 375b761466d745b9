// The product's server application: the base application with the product's own entities.
#pragma once

#include <lumeko/server/Application.h>

namespace zt7::server {

class Application : public lumeko::server::Application {
public:
    Application(int& argc, char** argv);
    ~Application() override;

    void create() override;
    void run() override;
    void teardown() override;
    void renderImGuiFrame() override;

protected:
    void populate() override;
    std::string name() const override { return "zt7::server::Application"; }
};

}  // namespace zt7::server
