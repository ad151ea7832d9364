/* report.rexx: loads what collect.rexx saved in the pool, sorts the
   messages by date (KvSort on the date columns 25-40 of each record),
   prints a report and sets each message file's time stamps to the date
   of the message (KvSetDate). Run it after collect.rexx in the same
   korvane-run, or in any process while that runner still runs. */
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'
call KvLoadFuncs

r = KvLoad('MAILDIR TOTAL BYTES MSG. SENDERS. MAILS.')
if r \= 0 | symbol('TOTAL') \= 'VAR' | symbol('MSG.0') \= 'VAR' then do
  say 'No collected mail in the pool (KvLoad answered' r')'
  say 'Run collect.rexx first, under the same korvane-run.'
  exit 1
end

r = KvSort('MSG.', 'A', 25, 16)
if r \= 0 then do
  say 'KvSort answered' r
  exit 1
end

say 'Mail in' maildir':' total 'messages,' bytes 'bytes,' senders.0 'senders'
say
say left('Date', 18) || left('Sender', 22) || 'Subject'
do i = 1 to msg.0
  parse var msg.i 25 key 41 . 42 from 72 subject
  say left(key, 18) || left(strip(from), 22) || strip(subject)
end
say
say 'Messages per sender:'
do s = 1 to senders.0
  say right(mails.s, 5) ' ' senders.s
end

/* Each file gets the date and time of its message. */
failed = 0
do i = 1 to msg.0
  parse var msg.i file 25 day 36 time 41 .
  r = KvSetDate(maildir || '/' || strip(file), strip(day), strip(time))
  if r \= 0 then do
    say 'KvSetDate' strip(file) 'answered' r
    failed = failed + 1
  end
end
say
say 'Time stamps set on' msg.0 - failed 'of' msg.0 'files'
exit failed \= 0
