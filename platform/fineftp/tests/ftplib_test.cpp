// The server with Python's ftplib: passive and active transfers with REST, SIZE, MDTM, NLST/LIST,
// navigation and escape attempts, refusals (also for an account created with all rights) and log-in.
#include "peer_support.h"

#include <algorithm>

namespace ftptest {
namespace {

class FtplibTest : public FtpFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(FtplibTest, Scenario) {
    const auto r = run({"/usr/bin/python3", FTP_PEER_SCRIPT, GetParam(), std::to_string(port), root.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Peer, FtplibTest,
                         ::testing::Values("passive", "active", "navigation", "refusals", "refusals-all-rights",
                                           "login", "pipeline"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace ftptest
