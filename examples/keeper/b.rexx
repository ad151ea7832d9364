/* b.rexx: a later, separate regina run. It loads what a.rexx saved (and
   NOTE, when `korvane-pool set NOTE ...` put it there) and shows it.
     regina ./b.rexx */
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'
call KvLoadFuncs

/* KvLoad stops at the first simple name that is not in the pool: NOTE,
   which may be missing, comes last. */
rc = KvLoad('runs greeting squares. report note')
if rc = 2 | symbol('GREETING') \= 'VAR' then do
    say 'b.rexx: nothing in the pool: run a.rexx first, with a keeper running'
    exit 1
end
say 'b.rexx loaded:' greeting
say '  SQUARES.0 =' squares.0', SQUARES.7 =' squares.7', SQUARES.10000 =' squares.10000
say '  REPORT is' length(report) 'bytes, starting' left(report, 16)
if symbol('NOTE') = 'VAR' then say '  NOTE =' note
exit 0
