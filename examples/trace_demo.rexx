/* Writes a few trace lines through Korvane's KvTrace; a running
   korvane-viewer shows them with the time, process and thread. */
call RxFuncAdd 'KvTrace', 'Korvane', 'KvTrace'

call KvTrace 'trace demo started'
folders = 'inbox sent archive'
do i = 1 to words(folders)
    call KvTrace 'scanning folder' i 'of' words(folders)':' word(folders, i)
end
call KvTrace 'columns:' || '09'x || 'name' || '09'x || 'count'
call KvTrace 'done: 100% of the folders'
call KvTrace 'a very long line is broken after its last blank: ' copies('word ', 25)
call KvTrace 'attention' || '07'x || ': this line is marked as an alert'
say 'KvTrace answered' KvTrace('trace demo ended')
exit 0
