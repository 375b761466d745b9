// Runs zantero against the peers of peers/bounds_peer.py: the line endpoint's connection cap,
// line time-out and recovery from running out of descriptors, a flood from one peer, SIGTERM
// under a backlog, a good client's own answer while other peers pipeline large replies, and
// change lines no longer than zantero's own client takes; the own clients of zantero -c and
// zantero-control -u against a server that sends without end. One test per scenario; a peer
// that exits with 77 cannot run its scenario here: skipped.
#include <string>

#include <gtest/gtest.h>

#include "peer_scenario.h"

namespace {

class BoundsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BoundsTest, Passes) { runPeerScenario("bounds_peer.py", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Zantero, BoundsTest,
                         ::testing::Values("zantero_lnp_cap_and_timeout", "zantero_lnp_descriptors", "zantero_flood",
                                           "zantero_sigterm_backlog", "zantero_own_answer_under_flood",
                                           "zantero_change_line_cap", "zantero_client_line_cap",
                                           "control_client_frame_cap"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
