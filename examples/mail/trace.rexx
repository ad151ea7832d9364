/* trace.rexx: writes to the trace channel. Start the viewer first (in
   another terminal, or in the background) to see the lines: each comes
   with the process and thread that wrote it. Without a viewer every call
   still answers 0 and the lines go nowhere.
   Under the same korvane-run as collect.rexx, KvDispVars also lists
   the pool it left behind. */
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'
call KvLoadFuncs

call KvTrace 'Mail example: tracing from' word(date(), 1) date('M') word(date(), 3)
r = KvLoad('TOTAL')
call KvTrace 'Mail example: the pool holds' total 'messages (KvLoad answered' r')'
call KvTrace 'Mail example: an alert line rings the bell:' '07'x
call KvDispVars
say 'Trace lines written; the viewer shows them.'
exit 0
