// Test hook of the simulated amplifiers: how drivers deliver the change signals their own calls cause.
#pragma once

namespace lumeko::devices::testing {

// On: a change signal that a driver call causes (power, mute, inputs, source selection, the first
// step of goOnline, goOffline) fires inside that call, on the caller's thread, before the call
// returns, as a real driver may do. Off (the default): it fires on the amplifier's thread. Meter
// changes and the later steps of goOnline always come from the amplifier's thread.
void setSynchronousSignals(bool on);
bool synchronousSignals();

}  // namespace lumeko::devices::testing
