// Keyword provider of one wzq device model, and the family's driver pools.
#pragma once

#include <string>
#include <vector>

#include <lumeko/server/DeviceKeywords.h>

namespace lumeko::devices::wzq {

class IWzqDriverPool : public lumeko::server::DriverPool {
public:
    IWzqDriverPool() : DriverPool("wzq") {}
};

class WzqDriverPoolStandalone : public IWzqDriverPool {
public:
    WzqDriverPoolStandalone();
};

class KeywordProviderWzq : public lumeko::server::DeviceKeywordProvider<IWzqDriverPool> {
public:
    using DeviceKeywordProvider::DeviceKeywordProvider;
    // The device models of the family.
    static std::vector<std::string> models();
};

}  // namespace lumeko::devices::wzq
