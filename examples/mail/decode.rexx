/* decode.rexx: takes the Base64 attachment out of a message, decodes it
   with KvDecode and compares the bytes with the original file.
   KvDecode packs characters whose codes are 0 to 63 into bytes; TRANSLATE
   first maps the Base64 alphabet to those codes, and the fill character
   "=" to code 64, where KvDecode stops. A value may have up to 256
   characters, so the attachment is decoded line by line (76 characters,
   a multiple of four, give 57 bytes each).
   Usage: decode.rexx [message [original]] */
parse arg message original
parse source . . me
here = left(me, lastpos('/', me) - 1)
if message = '' then message = here || '/messages/004-report.eml'
if original = '' then original = here || '/attachment-original.bin'
call RxFuncAdd 'KvLoadFuncs', 'Korvane', 'KvLoadFuncs'
call KvLoadFuncs

alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
codes = xrange('00'x, '3F'x)

/* Skip to the part with a base64 body, then to the blank line after its
   part header. */
inBase64 = 0
do while lines(message) > 0
  line = strip(linein(message), 'T', '0d'x)
  if translate(line) = 'CONTENT-TRANSFER-ENCODING: BASE64' then inBase64 = 1
  if inBase64 & line = '' then leave
end
data = ''
do while lines(message) > 0
  line = strip(linein(message), 'T', '0d'x)
  if line = '' | left(line, 2) = '--' then leave
  chunk = translate(line, codes || '40'x, alphabet || '=')
  r = KvDecode('CHUNK')
  if r \= 0 then do
    say 'KvDecode answered' r
    exit 1
  end
  data = data || chunk
end
call stream message, 'c', 'close'

expected = charin(original, 1, chars(original))
if data == expected then do
  say 'Decoded' length(data) 'bytes, identical to' substr(original, lastpos('/', original) + 1)
  exit 0
end
say 'Decoded' length(data) 'bytes, expected' length(expected) '- they differ'
exit 1
