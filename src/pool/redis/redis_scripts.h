// The Lua scripts that the calls queue inside their transactions, where a
// step needs what the server holds at that moment: a save's commit (the
// kinds of the pool's keys, the counter's value), the stems' lists of a
// listing, and the lists a clear removes. Each runs inside the call's
// MULTI/EXEC, so a call stays one round trip and one transaction. Every key
// they touch lies under the pool's prefix, in its one hash slot.
#pragma once

namespace redis_scripts {

// A save's one change of the pool. The transaction has pushed each stem's
// new elements to a list of their own, and set each long value to a string
// of its own (staging keys, fresh, which nothing else names); this script
// then looks at the kind of every key the pool keeps before it writes
// anything, and either refuses, writing nothing, or makes the whole change:
// a server runs the rest of a transaction after one of its commands fails,
// so a key of another kind under the pool's names must stop the save here,
// not halfway through it.
//
// KEYS: pool, seq, vars, order, counts, stems, token, then pairs: a staging
// key and where it goes (a stem's list stem:S., or vars for a value).
// ARGV: the token's value and life (ms), then the steps in the order of the
// save:
//   k NAME VALUE   a variable kept (vars; placed in order unless there)
//   K NAME I       the same, its value in the staging string of pair I
//   f NAME         a variable forgotten (vars, order)
//   F NAME         a stem's count forgotten (vars, order, counts)
//   c NAME N       a stem's count of saved elements (counts)
//   s PREFIX I N   stem I of KEYS' pairs saved with N elements: its staging
//                  list becomes its list, and it is placed in stems
// Before that, where the server can tell (Redis 7), it checks that its user
// may run each write: a script that a refusal stops halfway keeps what it
// wrote before. Returns 1 when the save was made, or {why not}.
inline constexpr const char kCommit[] =
    "local want = {'string', 'string', 'hash', 'zset', 'hash', 'zset'}\n"
    "for i = 1, 6 do\n"
    "  local kind = redis.call('TYPE', KEYS[i]).ok\n"
    "  if kind ~= 'none' and kind ~= want[i] then\n"
    "    return {'key ' .. KEYS[i] .. ' is a ' .. kind .. ', where the pool keeps a ' .. want[i]}\n"
    "  end\n"
    "end\n"
    "local seq = redis.call('GET', KEYS[2])\n"
    "if seq and not string.match(seq, '^%-?%d+$') then\n"
    "  return {'key ' .. KEYS[2] .. ' holds no number, where the pool keeps its counter'}\n"
    "end\n"
    "local need = {{'SET', KEYS[1], '1'}, {'INCRBY', KEYS[2], '1'}, {'HSET', KEYS[3], '', ''},\n"
    "  {'HDEL', KEYS[3], ''}, {'ZADD', KEYS[4], '0', ''}, {'ZREM', KEYS[4], ''}, {'HSET', KEYS[5], '', ''},\n"
    "  {'HDEL', KEYS[5], ''}, {'ZADD', KEYS[6], '0', ''}, {'SET', KEYS[7], ''}}\n"
    "for pair = 8, #KEYS, 2 do\n"
    "  if KEYS[pair + 1] == KEYS[3] then need[#need + 1] = {'GET', KEYS[pair]}\n"
    "  else need[#need + 1] = {'RENAME', KEYS[pair], KEYS[pair + 1]} end\n"
    "end\n"
    "if redis.acl_check_cmd then\n"
    "  for _, command in ipairs(need) do\n"
    "    if not redis.acl_check_cmd(unpack(command)) then\n"
    "      return {'its user may not run ' .. command[1] .. ' on ' .. command[2]}\n"
    "    end\n"
    "  end\n"
    "end\n"
    "local places, i = 0, 3\n"
    "while i <= #ARGV do\n"
    "  local step = ARGV[i]\n"
    "  if step == 'k' then places = places + 1; i = i + 3\n"
    "  elseif step == 'K' then\n"
    "    local staged = KEYS[6 + 2 * tonumber(ARGV[i + 2])]\n"
    "    if redis.call('TYPE', staged).ok ~= 'string' then\n"
    "      return {'the staging value ' .. staged .. ' did not arrive'}\n"
    "    end\n"
    "    places = places + 1; i = i + 3\n"
    "  elseif step == 'c' then i = i + 3\n"
    "  elseif step == 's' then\n"
    "    local pair = 6 + 2 * tonumber(ARGV[i + 2])\n"
    "    local kind = redis.call('TYPE', KEYS[pair + 1]).ok\n"
    "    if kind ~= 'none' and kind ~= 'list' then\n"
    "      return {'key ' .. KEYS[pair + 1] .. ' is a ' .. kind .. ', where the pool keeps a list'}\n"
    "    end\n"
    "    local got = redis.call('LLEN', KEYS[pair])\n"
    "    if got ~= tonumber(ARGV[i + 3]) then\n"
    "      return {'the staging list ' .. KEYS[pair] .. ' holds ' .. got .. ' of ' .. ARGV[i + 3] .. ' elements'}\n"
    "    end\n"
    "    places = places + 1; i = i + 4\n"
    "  else i = i + 2 end\n"
    "end\n"
    "local place = 0\n"
    "if places > 0 then place = redis.call('INCRBY', KEYS[2], places) - places end\n"
    "i = 3\n"
    "while i <= #ARGV do\n"
    "  local step, name = ARGV[i], ARGV[i + 1]\n"
    "  if step == 'k' or step == 'K' then\n"
    "    local value = ARGV[i + 2]\n"
    "    if step == 'K' then value = redis.call('GET', KEYS[6 + 2 * tonumber(value)]) end\n"
    "    redis.call('HSET', KEYS[3], name, value)\n"
    "    redis.call('ZADD', KEYS[4], 'NX', string.format('%.0f', place), name)\n"
    "    place = place + 1; i = i + 3\n"
    "  elseif step == 'c' then\n"
    "    redis.call('HSET', KEYS[5], name, ARGV[i + 2]); i = i + 3\n"
    "  elseif step == 's' then\n"
    "    local pair = 6 + 2 * tonumber(ARGV[i + 2])\n"
    "    redis.call('RENAME', KEYS[pair], KEYS[pair + 1])\n"
    "    redis.call('ZADD', KEYS[6], 'NX', string.format('%.0f', place), name)\n"
    "    place = place + 1; i = i + 4\n"
    "  else\n"
    "    redis.call('HDEL', KEYS[3], name)\n"
    "    redis.call('ZREM', KEYS[4], name)\n"
    "    if step == 'F' then redis.call('HDEL', KEYS[5], name) end\n"
    "    i = i + 2\n"
    "  end\n"
    "end\n"
    "redis.call('SET', KEYS[1], '1')\n"
    "redis.call('SET', KEYS[7], ARGV[1], 'PX', ARGV[2])\n"
    "return 1\n";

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
// prefix. Removes the whole pool, whatever kind each key has: the pool owns
// these names. The stems' lists are those that stems, counts (S.0) or vars
// (S. and S.0) name, each looked at only when it is of the pool's kind.
// Returns how many keys it removed (0: there was no pool).
inline constexpr const char kClear[] =
    "local prefixes = {}\n"
    "local function kind(key) return redis.call('TYPE', key).ok end\n"
    "local function named(field)\n"
    "  if string.sub(field, -2) == '.0' then prefixes[string.sub(field, 1, -2)] = true\n"
    "  elseif string.sub(field, -1) == '.' then prefixes[field] = true end\n"
    "end\n"
    "if kind(KEYS[6]) == 'zset' then\n"
    "  for _, prefix in ipairs(redis.call('ZRANGE', KEYS[6], 0, -1)) do prefixes[prefix] = true end\n"
    "end\n"
    "for _, key in ipairs({KEYS[5], KEYS[3]}) do\n"
    "  if kind(key) == 'hash' then\n"
    "    for _, field in ipairs(redis.call('HKEYS', key)) do named(field) end\n"
    "  end\n"
    "end\n"
    "local removed = 0\n"
    "for prefix in pairs(prefixes) do removed = removed + redis.call('DEL', ARGV[1] .. prefix) end\n"
    "return removed + redis.call('DEL', KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], KEYS[6])\n";

}  // namespace redis_scripts
