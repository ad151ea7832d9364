/* collect.rexx: reads every .eml message of a folder and saves what it
   found in the Korvane pool for later scripts:
     MAILDIR       the folder
     TOTAL, BYTES  number of messages and their size in bytes
     MSG.          one record per message: columns 1-24 the file name,
                   25-40 the date as YYYY-MM-DD HH:MM, then the sender's
                   address (30 columns) and the subject
     SENDERS.      the distinct senders' addresses, MAILS. how many each sent
   Usage: collect.rexx [folder]   (default: the messages folder beside it)
   The pool lives as long as the process that created it: run this script
   and its readers under one korvane-run. */
parse arg folder
if folder = '' then do
  parse source . . me
  folder = left(me, lastpos('/', me) - 1) || '/messages'
end
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'
call KvLoadFuncs

address system "ls '" || folder || "'" with output stem found.
maildir = folder
total = 0
bytes = 0
senders.0 = 0
do f = 1 to found.0
  file = found.f
  if right(file, 4) \= '.eml' then iterate
  path = folder || '/' || file
  from = ''; subject = ''; key = ''
  do while lines(path) > 0
    line = strip(linein(path), 'T', '0d'x)
    if line = '' then leave                      /* end of the header */
    parse var line name ':' value
    value = strip(value)
    select
      when translate(name) = 'FROM' then do
        parse var value . '<' address '>'
        if address = '' then address = value
        from = translate(address, 'abcdefghijklmnopqrstuvwxyz', ,
                                  'ABCDEFGHIJKLMNOPQRSTUVWXYZ')
      end
      when translate(name) = 'SUBJECT' then subject = value
      when translate(name) = 'DATE' then key = DateKey(value)
      otherwise nop
    end
  end
  call stream path, 'c', 'close'
  total = total + 1
  bytes = bytes + stream(path, 'c', 'query size')
  msg.total = left(file, 24) || left(key, 16) || ' ' || left(from, 30) || left(subject, 60)
  /* count the sender */
  do s = 1 to senders.0 while senders.s \== from
  end
  if s > senders.0 then do
    senders.0 = s
    senders.s = from
    mails.s = 0
  end
  mails.s = mails.s + 1
end
msg.0 = total
mails.0 = senders.0

r = KvSave('MAILDIR TOTAL BYTES MSG. SENDERS. MAILS.')
say 'Collected' total 'messages ('bytes' bytes) from' senders.0 'senders; KvSave answered' r
exit r

/* "Sat, 15 Jan 2005 09:30:00 +0100" gives "2005-01-15 09:30" (the
   sender's own clock; the zone is not applied) */
DateKey: procedure
  parse arg d
  if pos(',', d) > 0 then parse var d . ',' d
  parse var d day mon year hhmmss .
  m = wordpos(translate(mon), 'JAN FEB MAR APR MAY JUN JUL AUG SEP OCT NOV DEC')
  return year || '-' || right(m, 2, 0) || '-' || right(day, 2, 0) left(hhmmss, 5)
