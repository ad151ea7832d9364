/* handoff.rexx: run under korvane-run after collect.rexx. It starts a
   separate regina process (peek.rexx) that loads from this process's pool
   while it is alive, and answers that process's exit code. */
parse source . . me
peek = left(me, lastpos('/', me)) || 'peek.rexx'
address system "regina '" || peek || "'"
if rc \= 0 then say 'handoff: peek.rexx ended with' rc
exit rc
