// The Lua scripts that the calls queue inside their transactions, where a
// step needs what the server holds at that moment: the order of first
// saves (the counter's value), the stems' lists of a listing, and the lists
// a clear removes. Each runs inside the call's MULTI/EXEC, so a call stays
// one round trip and one transaction. Every key they touch lies under the
// pool's prefix, in its one hash slot.
#pragma once

namespace redis_scripts {

// KEYS: order, stems, seq. ARGV: one word per step of the save, in order:
// "k" NAME (a variable kept: placed in order unless there already),
// "f" NAME (a variable forgotten), "s" PREFIX (a stem saved: placed in
// stems unless there already). The places come from the counter, taken
// once for the whole save.
inline constexpr const char kOrder[] =
    "local n = 0\n"
    "for i = 1, #ARGV do\n"
    "  if string.sub(ARGV[i], 1, 1) ~= 'f' then n = n + 1 end\n"
    "end\n"
    "local place = 0\n"
    "if n > 0 then place = redis.call('INCRBY', KEYS[3], n) - n end\n"
    "for i = 1, #ARGV do\n"
    "  local step, name = string.sub(ARGV[i], 1, 1), string.sub(ARGV[i], 2)\n"
    "  if step == 'f' then\n"
    "    redis.call('ZREM', KEYS[1], name)\n"
    "  else\n"
    "    local set = KEYS[1]\n"
    "    if step == 's' then set = KEYS[2] end\n"
    "    redis.call('ZADD', set, 'NX', string.format('%.0f', place), name)\n"
    "    place = place + 1\n"
    "  end\n"
    "end\n"
    "return n\n";

// KEYS: stems. ARGV: the stem lists' key prefix. Returns prefix, elements,
// prefix, elements... in the order of the stems' first saves.
inline constexpr const char kStemLists[] =
    "local out = {}\n"
    "for i, prefix in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do\n"
    "  out[2 * i - 1] = prefix\n"
    "  out[2 * i] = redis.call('LRANGE', ARGV[1] .. prefix, 0, -1)\n"
    "end\n"
    "return out\n";

// KEYS: pool, seq, vars, order, counts, stems. ARGV: the stem lists' key
// prefix. Removes the whole pool; returns 1 when there was one.
inline constexpr const char kClear[] =
    "local had = redis.call('EXISTS', KEYS[1])\n"
    "for _, prefix in ipairs(redis.call('ZRANGE', KEYS[6], 0, -1)) do\n"
    "  redis.call('DEL', ARGV[1] .. prefix)\n"
    "end\n"
    "redis.call('DEL', KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], KEYS[6])\n"
    "return had\n";

}  // namespace redis_scripts
