/* soak_worker.rexx ID WORKERS LOG STOPFILE: one worker of scripts/soak.sh.
   Saves its own value V<ID> and stem S<ID>. and the shared SHARED and
   SHARED., each value carrying its writer, sequence number and checksum,
   and its own B<ID> of 1-40 KB, a new length every time (its writer,
   sequence, length and as many copies of one letter, which the sequence
   picks); loads every other worker's and checks them. One line per event goes to
   LOG: "ok NAME", "torn NAME VALUE", "lost NAME SEQ", "slow SECONDS" (each
   time a call is the slowest of this process yet), "fail CALL RESULT". It runs until STOPFILE exists or it is killed.
   ID 0 checks every worker's values once, writes "live BYTES" (the
   lengths of every name and value it found) and ends. */
parse arg id workers log stopfile
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'
call KvLoadFuncs
me = 'V'id
seen. = 0                  /* highest sequence seen per name */
slowest = 0
live = 0                   /* ID 0: the bytes of the names and values found */
if id = 0 then do
  call CheckAll
  call lineout log, 'live' live
  exit 0
end
seq = ResumeSequence()
do forever
  if stream(stopfile, 'c', 'query exists') \= '' then leave
  seq = seq + 1
  call charout log'.seq', right(seq, 12), 1   /* survives a kill, unlike a torn value */
  /* The own scalar and stem. */
  interpret me '= Stamp(id, seq, "scalar")'
  call MakeStem 'S'id'.', id, seq
  call Timed "KvSave('"me" S"id".')"
  /* The own large value, saved again with a new length. */
  interpret 'B'id '= BigStamp(id, seq, random(1024, 40960))'
  call Timed "KvSave('B"id"')"
  /* The shared ones, written by everyone in turn. */
  if seq // 3 = 0 then do
    shared = Stamp(id, seq, 'shared')
    call MakeStem 'SHARED.', id, seq
    call Timed "KvSave('SHARED SHARED.')"
  end
  call CheckAll
end
exit 0

/* Everyone else's values, and the shared ones. */
CheckAll:
  do w = 1 to workers
    if w = id then iterate
    call CheckScalar 'V'w
    call CheckStem 'S'w'.'
    call CheckScalar 'B'w, 'big'
  end
  call CheckScalar 'SHARED'
  call CheckStem 'SHARED.'
  return

/* A value: writer, sequence, payload, checksum. */
Stamp: procedure
  parse arg writer, sq, kind
  payload = kind'-'copies(writer'.'sq'|', 4)
  return writer':'sq':'payload':'Sum(payload)

/* A large value: writer, sequence, length, then that many copies of the
   sequence's letter. */
BigStamp: procedure
  parse arg writer, sq, n
  return writer':'sq':'n':'copies(d2c(97 + sq // 26), n)

/* Splits a large value; '' when it is not whole. */
VerifyBig: procedure
  parse arg value
  parse var value writer ':' sq ':' n ':' payload
  if \datatype(sq, 'W') | \datatype(n, 'W') then return ''
  /* Quoted: the built-in VERIFY, not this script's Verify. */
  if length(payload) \= n | 'VERIFY'(payload, d2c(97 + sq // 26)) \= 0 then return ''
  return writer sq

Sum: procedure
  parse arg text
  s = 0
  do i = 1 to length(text)
    s = (s * 31 + c2d(substr(text, i, 1))) // 65521
  end
  return s

/* Splits a stamped value; '' when it is not whole. */
Verify: procedure
  parse arg value
  parse var value writer ':' sq ':' payload ':' sum
  if sum = '' | \datatype(sq, 'W') then return ''
  if Sum(payload) \= sum then return ''
  return writer sq

MakeStem:
  parse arg stemName, writer, sq
  n = 1 + sq // 7
  interpret stemName '= Stamp(writer, sq, "default")'
  call value stemName'0', n
  do i = 1 to n
    call value stemName || i, Stamp(writer, sq, 'element' i)
  end
  return

Timed:
  parse arg call
  call time 'R'
  interpret 'r =' call
  e = time('E')
  if r \= 0 then call lineout log, 'fail' call r
  if e > slowest then do
    slowest = e
    call lineout log, 'slow' e
  end
  return r

/* The higher of the own saved value's sequence and the one kept in a file. */
ResumeSequence:
  kept = strip(charin(log'.seq', 1, 12))
  call stream log'.seq', 'c', 'close'
  if \datatype(kept, 'W') then kept = 0
  interpret 'drop' me
  r = KvLoad(me)
  v = value(me)
  if r \= 0 | v == me then return kept
  parse var v . ':' sq ':' .
  if \datatype(sq, 'W') then return kept
  return max(sq, kept)

/* A scalar, or with 'big' a large value. */
CheckScalar:
  parse arg name, kind
  interpret 'drop' name
  call Timed "KvLoad('"name"')"
  v = value(name)
  if v == name then do       /* not (yet) saved */
    if seen.name > 0 then call lineout log, 'lost' name seen.name
    return
  end
  if kind = 'big' then got = VerifyBig(v)
  else got = Verify(v)
  if got = '' then do
    call lineout log, 'torn' name left(v, 60)
    return
  end
  parse var got . sq
  if name \= 'SHARED' & sq < seen.name then call lineout log, 'lost' name seen.name sq
  seen.name = max(seen.name, sq)
  if id = 0 then live = live + length(name) + length(v)
  call lineout log, 'ok' name
  return

/* A stem is whole when its count, every element and its default value come
   from one save. */
CheckStem:
  parse arg stemName
  interpret 'drop' stemName
  call Timed "KvLoad('"stemName"')"
  n = value(stemName'0')
  if n == stemName'0' then do
    if seen.stemName > 0 then call lineout log, 'lost' stemName seen.stemName
    return
  end
  if \datatype(n, 'W') then do
    call lineout log, 'torn' stemName 'count' left(n, 40)
    return
  end
  first = ''
  do i = 1 to n
    got = Verify(value(stemName || i))
    if got = '' then do
      call lineout log, 'torn' stemName 'element' i left(value(stemName || i), 40)
      return
    end
    parse var got writer sq
    if first = '' then first = writer sq
    else if writer sq \= first then do
      call lineout log, 'torn' stemName 'mixed' first '/' writer sq
      return
    end
    if 1 + sq // 7 \= n then do
      call lineout log, 'torn' stemName 'count' n 'for' sq
      return
    end
  end
  got = Verify(value(stemName'DEFAULT'))
  if got \== first then do
    call lineout log, 'torn' stemName 'default' left(value(stemName'DEFAULT'), 40) 'for' first
    return
  end
  parse var first . sq
  if stemName \= 'SHARED.' & sq < seen.stemName then call lineout log, 'lost' stemName seen.stemName sq
  if id = 0 then do
    live = live + length(stemName) + length(value(stemName'DEFAULT'))
    do i = 0 to n
      live = live + length(stemName || i) + length(value(stemName || i))
    end
  end
  seen.stemName = max(seen.stemName, sq)
  call lineout log, 'ok' stemName
  return
