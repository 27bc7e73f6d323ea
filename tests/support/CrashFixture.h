// A stand-in for one of our shared objects in a host that crashes: the
// crash check of the host tests must tell a crash in it from one elsewhere.
#pragma once

extern "C" {
// Writes through a null pointer: the crash is in this object.
void crash_fixture_fault();
// Starts a thread that waits inside this object for ever.
void crash_fixture_start_waiting();
}
