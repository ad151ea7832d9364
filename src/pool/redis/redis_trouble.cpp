/*
 * Keeps the kind and the line of the latest trouble for each thread, so threads do not see each
 * other's.
 */
#include "pool/redis/redis_trouble.h"

#include "frame/trace.h"

#include <cstdarg>
#include <cstdio>

namespace {

thread_local RedisTrouble t_kind = RedisTrouble::None;
thread_local std::string t_line;

}  // namespace

void ClearRedisTrouble() {
    t_kind = RedisTrouble::None;
    t_line.clear();
}

void TraceTrouble(RedisTrouble kind, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Text beyond 1023 characters is cut, and its newline with it.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    t_kind = kind;
    t_line = text;
    if (!t_line.empty() && t_line.back() == '\n') t_line.pop_back();
    // Passed through "%s" because the finished text may itself contain percent signs.
    TracePrintf("%s", text);
}

RedisTrouble LastRedisTrouble(std::string *line) {
    if (line) *line = t_line;
    return t_kind;
}
