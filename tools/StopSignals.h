#pragma once

// The stop signals of the tools: SIGINT (Ctrl-C) and SIGTERM are caught
// instead of ending the program on the spot, so that a wait for the server
// ends at once (see DpRemoteClient) and the program ends in order: the lines
// it has printed are out, and its status says what stopped it.

// Installs the handlers, for the time the program waits for a server.
void catchStopSignals();
// Puts the default handling back (the signals end the program on the spot)
// for work that does not look at caughtStopSignal(); what was caught before
// stays caught.
void releaseStopSignals();
// The stop signal caught so far, or 0.
int caughtStopSignal();
// The status of a program that a stop signal ended: 128 and the signal's
// number, as a shell reports a program that the signal killed (130 for
// Ctrl-C, 143 for SIGTERM).
int stopStatus();
