// Keyword provider of one tavrino device model, and the family's driver pools.
#pragma once

#include <string>
#include <vector>

#include <lumeko/server/DeviceKeywords.h>

namespace lumeko::devices::tavrino {

class ITavrinoDriverPool : public lumeko::server::DriverPool {
public:
    ITavrinoDriverPool() : DriverPool("tavrino") {}
};

class TavrinoDriverPoolStandalone : public ITavrinoDriverPool {
public:
    TavrinoDriverPoolStandalone();
};

class KeywordProviderTavrino : public lumeko::server::DeviceKeywordProvider<ITavrinoDriverPool> {
public:
    using DeviceKeywordProvider::DeviceKeywordProvider;
    // The device models of the family.
    static std::vector<std::string> models();
};

}  // namespace lumeko::devices::tavrino
