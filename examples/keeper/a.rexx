/* a.rexx: the first of two separate regina runs. It saves a few values
   into the pool and ends; b.rexx, started later as a process of its own,
   loads them. With a keeper (korvane-pool keep) running, the pool outlives
   this process; without one it would end with it.
     regina ./a.rexx */
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'
call KvLoadFuncs

runs = 0
call KvLoad 'runs'                 /* kept across runs: none the first time */
runs = runs + 1
greeting = 'Hello from a.rexx, run' runs
do i = 1 to 10000
    squares.i = i 'squared is' i * i
end
squares.0 = 10000
report = copies('0123456789abcdef', 65536)      /* 1 MB */

rc = KvSave('runs greeting squares. report')
say 'a.rexx saved RUNS, GREETING, SQUARES. (10,000 lines) and REPORT (1 MB):',
    'KvSave answered' rc
exit rc
