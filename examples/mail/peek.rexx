/* peek.rexx: a plain regina process that reads what collect.rexx left in
   the pool of a running korvane-run: the number of messages and who sent
   them. Run it while the runner holds the pool (handoff.rexx does). */
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'
call KvLoadFuncs
r = KvLoad('TOTAL SENDERS. MAILS.')
if r \= '0' then do
  say 'peek: no pool to read (KvLoad answered' r')'
  exit 1
end
say 'peek (process' getpid()'): the pool holds' total 'messages from' senders.0 'senders'
do s = 1 to senders.0
  say '  ' left(senders.s, 30) mails.s
end
exit 0

getpid: procedure
  return word(linein('/proc/self/stat'), 1)
