// A loopback port that nothing listens on now, for a server of a test's or
// a benchmark's own.
#pragma once

int FreePort();
