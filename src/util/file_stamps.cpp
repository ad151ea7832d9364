// KvSetDate: sets the creation, last-access and last-write stamps of an
// existing file to one date and time (on Linux: last access and last write;
// see platform/files.h).
#include "frame/entry.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kNameField = 256;   // 255 characters and the NUL
constexpr size_t kTextField = 16;    // 15 characters and the NUL

// The characters of an argument that a bounded copy takes: up to its length
// or its first NUL.
size_t CopiedLength(ULONG argc, PRXSTRING argv, ULONG i) {
    const char *t = ArgText(argc, argv, i);
    return t ? strnlen(t, argv[i].strlength) : 0;
}

void CopyArgument(ULONG argc, PRXSTRING argv, ULONG i, char *field, size_t size) {
    std::memset(field, 0, size);
    if (const char *t = ArgText(argc, argv, i)) std::memcpy(field, t, CopiedLength(argc, argv, i));
}

// A number as the standard conversion reads it: white space (newlines
// included) skipped, an optional sign, digits; none gives 0.
long ReadNumber(const char *text) { return std::strtol(text, nullptr, 10); }

// A date and a time as the texts give them, each field read whole: nothing
// is cut to the bits of its packed field before the ranges are checked.
struct StampFields {
    long year, month, day, hours, minutes;
};

void ReadTime(char *text, StampFields &f) {
    text[2] = '\n';   // whatever stood in the third position
    f.hours = ReadNumber(text);
    f.minutes = ReadNumber(text + 3);
}

// Eight digits and nothing else, the form of date('S').
bool IsCompactDate(const char *text) {
    for (int i = 0; i < 8; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return text[8] == '\0';
}

long Digits(const char *text, int count) {
    long n = 0;
    for (int i = 0; i < count; ++i) n = n * 10 + (text[i] - '0');
    return n;
}

// Year, month and day by the separators "/" and "-" (each becomes a newline,
// which the number reader skips); a missing separator leaves its field read
// from the start of the text.
void ReadSeparatedDate(char *text, StampFields &f) {
    char *monthAt = text;
    char *dayAt = text;
    int separators = 0;
    for (char *p = text; *p; ++p) {
        if (*p != '/' && *p != '-') continue;
        *p = '\n';
        if (++separators == 1) monthAt = p + 1;
        else if (separators == 2) dayAt = p + 1;
    }
    f.day = ReadNumber(dayAt);
    f.month = ReadNumber(monthAt);
    f.year = ReadNumber(text);
    // Two-digit years: 00 to 69 are 2000 to 2069, 70 to 99 are 1970 to 1999.
    if (f.year < 70) f.year += 2000;
    else if (f.year < 100) f.year += 1900;
}

// The packed date holds the years 1980 to 2107; every field must name a
// real day and a real minute, or the call is refused before anything else.
bool InRange(const StampFields &f) {
    if (f.year < 1980 || f.year > 2107 || f.month < 1 || f.month > 12) return false;
    if (f.day < 1 || f.day > DaysInMonth(static_cast<int>(f.year), static_cast<int>(f.month))) return false;
    return f.hours >= 0 && f.hours <= 23 && f.minutes >= 0 && f.minutes <= 59;
}

// Every field is in range here: the masks only say how wide the fields are.
void Pack(const StampFields &f, FDATE &d, FTIME &t) {
    d = FDATE{};
    d.day = static_cast<uint16_t>(f.day & 0x1F);
    d.month = static_cast<uint16_t>(f.month & 0x0F);
    d.year = static_cast<uint16_t>((f.year - 1980) & 0x7F);
    t = FTIME{};
    t.hours = static_cast<uint16_t>(f.hours & 0x1F);
    t.minutes = static_cast<uint16_t>(f.minutes & 0x3F);
    t.twosecs = 0;
}

void AnswerFailure(PRXSTRING retstr, const char *format, const char *file, APIRET rc) {
    TracePrintf(format, file, static_cast<int>(rc), static_cast<unsigned long>(rc));
    ResultCode(retstr, static_cast<long>(rc));
}

}  // namespace

KV_ENTRY(KVSETDATE) {
    if (argc != 3) {
        ResultWrongCall(retstr);
        return 0;
    }
    // Texts that do not fit their fields are refused before anything is touched.
    if (CopiedLength(argc, argv, 0) >= kNameField || CopiedLength(argc, argv, 1) >= kTextField ||
        CopiedLength(argc, argv, 2) >= kTextField) {
        TracePrintf("File name, date or time too long\n");
        ResultWrongCall(retstr);
        return 0;
    }
    char file[kNameField], dateText[kTextField], timeText[kTextField];
    CopyArgument(argc, argv, 0, file, sizeof file);
    CopyArgument(argc, argv, 1, dateText, sizeof dateText);
    CopyArgument(argc, argv, 2, timeText, sizeof timeText);

    StampFields fields{};
    ReadTime(timeText, fields);
    ReadSeparatedDate(dateText, fields);
    // Eight digits read by separators give one number for all three fields,
    // in range only from 00000001 to 00000012; any other is yyyymmdd.
    if (!InRange(fields) && IsCompactDate(dateText)) {
        fields.year = Digits(dateText, 4);
        fields.month = Digits(dateText + 4, 2);
        fields.day = Digits(dateText + 6, 2);
    }
    if (!InRange(fields)) {
        AnswerFailure(retstr, "Date or time out of range for %s, rc = %d (%lx)\n", file, ERROR_INVALID_PARAMETER);
        return 0;
    }
    FDATE newDate;
    FTIME newTime;
    Pack(fields, newDate, newTime);

    HFILE hf = 0;
    ULONG action = 0;
    APIRET rc = DosOpen(file, &hf, &action, 0, FILE_NORMAL,
                        OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                        OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, nullptr);
    if (rc != NO_ERROR) {
        AnswerFailure(retstr, "Open error for %s, rc = %d (%lx)\n", file, rc);
        return 0;
    }
    FILESTATUS3 info{};
    rc = DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info);
    if (rc != NO_ERROR) {
        AnswerFailure(retstr, "QueryFileInfo file error for %s, rc = %d (%lx)\n", file, rc);
        DosClose(hf);
        return 0;
    }
    info.fdateCreation = info.fdateLastAccess = info.fdateLastWrite = newDate;
    info.ftimeCreation = info.ftimeLastAccess = info.ftimeLastWrite = newTime;
    rc = DosSetFileInfo(hf, FIL_STANDARD, &info, sizeof info);
    if (rc != NO_ERROR) {
        AnswerFailure(retstr, "SetFileInfo file error for %s, rc = %d (%lx)\n", file, rc);
        DosClose(hf);
        return 0;
    }
    rc = DosClose(hf);
    if (rc != NO_ERROR) {
        AnswerFailure(retstr, "Close file error for %s, rc = %d (%lx)\n", file, rc);
        return 0;
    }
    ResultZero(retstr);
    return 0;
}
