// Runs the launcher programs against Python peers (WebSocket clients, a second zantero,
// signals, full file systems, hostile peers); one test per scenario of peers/launcher_peer.py,
// peers/hostile_peer.py, peers/lifecycle_peer.py and peers/keyword_flood_peer.py. A peer that
// exits with 77 cannot run its scenario here: skipped.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "peer_scenario.h"

namespace {

// A peer script's file name, looked up in peers/, and the scenario name passed to it right after
// the script's path.
struct Scenario {
    const char* peer;
    const char* name;
};

// Prints the script and the scenario together in gtest's messages, since the test name given below
// carries the scenario alone.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.peer << ' ' << scenario.name; }

class ProgramTest : public ::testing::TestWithParam<Scenario> {};

// Starts python3 on the script with the scenario, the binary folder and a fresh temporary work
// folder; the peer's exit code decides: 0 passes, 77 skips, anything else fails with its merged
// output, and a peer still running after 400 s is killed and fails.
TEST_P(ProgramTest, Passes) { runPeerScenario(GetParam().peer, GetParam().name); }

// Test names come from the name field alone, so each scenario name must differ from every other
// across all scripts and hold only letters, digits and underscores, or gtest rejects the
// instantiation. A scenario added to a peer script runs only once a row for it is added here.
const Scenario kScenarios[] = {
    {"launcher_peer.py", "zantero_default"},
    {"launcher_peer.py", "zantero_server_alone"},
    {"launcher_peer.py", "zantero_server_inspector"},
    {"launcher_peer.py", "zantero_inspector_port_taken"},
    {"launcher_peer.py", "zantero_inspectors"},
    {"launcher_peer.py", "zantero_two_processes"},
    {"launcher_peer.py", "zantero_client_endpoints"},
    {"launcher_peer.py", "zantero_log_folder_not_creatable"},
    {"launcher_peer.py", "control_inproc"},
    {"launcher_peer.py", "control_no_selection"},
    {"launcher_peer.py", "control_url"},
    {"launcher_peer.py", "control_port_taken"},
    {"launcher_peer.py", "designer"},
    {"hostile_peer.py", "zantero_lnp"},
    {"hostile_peer.py", "zantero_inspector_requests"},
    {"hostile_peer.py", "zantero_inspector_limits"},
    {"hostile_peer.py", "designer_keywords"},
    {"hostile_peer.py", "designer_folder_kept"},
    {"lifecycle_peer.py", "zantero_signal_at_start"},
    {"lifecycle_peer.py", "zantero_server_signal_at_start"},
    {"lifecycle_peer.py", "control_signal_at_start"},
    {"lifecycle_peer.py", "designer_signal_at_start"},
    {"lifecycle_peer.py", "control_second_signal_late"},
    {"lifecycle_peer.py", "designer_second_signal_late"},
    {"lifecycle_peer.py", "designer_server_not_started"},
    {"lifecycle_peer.py", "zantero_cache_cut_short"},
    {"lifecycle_peer.py", "control_cache_cut_short"},
    {"lifecycle_peer.py", "designer_cache_cut_short"},
    {"lifecycle_peer.py", "zantero_data_folder_full"},
    {"lifecycle_peer.py", "zantero_data_folder_read_only"},
    {"lifecycle_peer.py", "zantero_data_folder_read_only_fifo"},
    {"lifecycle_peer.py", "zantero_data_folder_socket"},
    {"keyword_flood_peer.py", "designer_get_flood"},
    {"keyword_flood_peer.py", "control_set_flood"},
    {"keyword_flood_peer.py", "designer_set_flood"},
    {"keyword_flood_peer.py", "control_slow_readers_in_turn"},
    {"keyword_flood_peer.py", "designer_slow_readers_in_turn"},
    {"keyword_flood_peer.py", "control_burst_reset"},
    {"keyword_flood_peer.py", "designer_burst_reset"},
    {"keyword_flood_peer.py", "control_part_of_a_request"},
    {"keyword_flood_peer.py", "designer_part_of_a_request"},
    {"keyword_flood_peer.py", "control_request_drip"},
    {"keyword_flood_peer.py", "designer_request_drip"},
    {"keyword_flood_peer.py", "control_ending_reads_on"},
    {"keyword_flood_peer.py", "designer_ending_reads_on"},
    {"keyword_flood_peer.py", "control_ending_reads_nothing"},
    {"keyword_flood_peer.py", "designer_ending_reads_nothing"},
    {"keyword_flood_peer.py", "control_stop_while_closing"},
    {"keyword_flood_peer.py", "designer_stop_while_closing"},
    {"keyword_flood_peer.py", "control_held_reset"},
    {"keyword_flood_peer.py", "designer_held_reset"},
    {"keyword_flood_peer.py", "control_held_close"},
    {"keyword_flood_peer.py", "designer_held_close"},
    {"keyword_flood_peer.py", "control_held_fin"},
    {"keyword_flood_peer.py", "designer_held_fin"},
};

// The suite is instantiated as Launchers, so each test is named Launchers/ProgramTest.Passes/
// followed by its scenario name, which is what a filter has to match.
INSTANTIATE_TEST_SUITE_P(Launchers, ProgramTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
