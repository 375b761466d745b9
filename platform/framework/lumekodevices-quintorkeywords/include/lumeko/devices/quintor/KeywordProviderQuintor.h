// Keyword provider of one quintor device model, and the family's driver pools.
#pragma once

#include <string>
#include <vector>

#include <lumeko/server/DeviceKeywords.h>

namespace lumeko::devices::quintor {

class IQuintorDriverPool : public lumeko::server::DriverPool {
public:
    IQuintorDriverPool() : DriverPool("quintor") {}
};

class QuintorDriverPoolStandalone : public IQuintorDriverPool {
public:
    QuintorDriverPoolStandalone();
};

class KeywordProviderQuintor : public lumeko::server::DeviceKeywordProvider<IQuintorDriverPool> {
public:
    using DeviceKeywordProvider::DeviceKeywordProvider;
    // The device models of the family.
    static std::vector<std::string> models();
};

}  // namespace lumeko::devices::quintor
