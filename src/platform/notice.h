// Lines the platform layer has to tell the user about (an object under one
// of our names that is refused), sent to the trace channel. The layer sits
// below the channel, so the channel installs itself as the sink; without a
// sink the lines go nowhere.
#pragma once

void SetPlatformNoticeSink(void (*sink)(const char *line));

// Traces "Refused object PATH: WHY\n".
void RefuseObject(const char *path, const char *why);

// Traces "No objects of the session can be named: WHY\n", once per process
// for the same reason.
void RefuseNames(const char *why);

struct stat;
// Why an object under one of our names is not ours to use: "owned by
// another user", "open to other users" or "not a plain file".
const char *ForeignReason(const struct stat &st);
