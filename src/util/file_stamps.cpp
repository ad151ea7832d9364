// KvSetDate: sets the creation, last-access and last-write stamps of an
// existing file to one date and time (on Linux: last access and last write;
// see platform/files.h).
#include "frame/entry.h"
#include "frame/results.h"
#include "frame/trace.h"
#include "platform/files.h"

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

// The argument's whole length, NULs and all (0 when omitted).
size_t GivenLength(ULONG argc, PRXSTRING argv, ULONG i) { return ArgText(argc, argv, i) ? argv[i].strlength : 0; }

// A NUL inside the text: the copy would end there and read the rest as
// though it were not given. (For a name, another file: Linux names none
// with a NUL in it.)
bool HasNul(ULONG argc, PRXSTRING argv, ULONG i) { return CopiedLength(argc, argv, i) < GivenLength(argc, argv, i); }

void CopyArgument(ULONG argc, PRXSTRING argv, ULONG i, char *field, size_t size) {
    std::memset(field, 0, size);
    if (const char *t = ArgText(argc, argv, i)) std::memcpy(field, t, CopiedLength(argc, argv, i));
}

// A date and a time as the texts give them.
struct StampFields {
    long year, month, day, hours, minutes;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The white space that C's reading of a number skips: blank, tab, newline,
// vertical tab, form feed, carriage return.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A run of `least` to `most` decimal digits at p, which moves p past it;
// false when the run is shorter or longer.
bool TakeDigits(const char *&p, int least, int most, long &value) {
    value = 0;
    int count = 0;
    for (; IsDigit(*p); ++p, ++count) value = value * 10 + (*p - '0');
    return count >= least && count <= most;
}

bool IsDateSeparator(char c) { return c == '-' || c == '/'; }

// Whether only white space is left at p.
bool OnlyBlanks(const char *p) {
    while (IsBlank(*p)) ++p;
    return *p == '\0';
}

// yyyymmdd as REXX's date('S') gives it, or a year of two or four digits,
// a month and a day of one or two, each behind a "-" or a "/" in any mix
// (2005/01-15, 05/1/15), after any leading blanks; nothing behind the day
// but blanks. Two-digit years 00 to 69 are 2000 to 2069, 70 to 99 are 1970
// to 1999.
bool ReadDate(const char *text, StampFields &f) {
    const char *p = text;
    long packed = 0;
    if (TakeDigits(p, 8, 8, packed) && OnlyBlanks(p)) {
        f.year = packed / 10000;
        f.month = packed / 100 % 100;
        f.day = packed % 100;
        return true;
    }
    p = text;
    while (IsBlank(*p)) ++p;
    const char *year = p;
    if (!TakeDigits(p, 2, 4, f.year) || p - year == 3) return false;
    const bool twoDigitYear = p - year == 2;
    if (!IsDateSeparator(*p++) || !TakeDigits(p, 1, 2, f.month)) return false;
    if (!IsDateSeparator(*p++) || !TakeDigits(p, 1, 2, f.day) || !OnlyBlanks(p)) return false;
    if (twoDigitYear) f.year += f.year < 70 ? 2000 : 1900;
    return true;
}

// h:mm, hh:mm, h:mm:ss and hh:mm:ss, and those with a fraction behind the
// seconds (hh:mm:ss.uuuuuu, as time('L') gives it). Between two-digit hours
// and the minutes any other one character may stand, and so it may behind
// one blank and a one-digit hour (09.30, 09h30, " 9:30", " 9.30"); seconds,
// when given, follow the same character. Minutes and seconds are two
// digits; the seconds and their fraction are read for their form and not
// taken (the stamps keep whole minutes). Blanks may follow. A time that is
// empty, or blank, is midnight, as it was always read (hours and minutes 0).
bool ReadTime(const char *text, StampFields &f) {
    const char *p = text;
    if (OnlyBlanks(p)) {
        f.hours = f.minutes = 0;
        return true;
    }
    const bool blank = IsBlank(*p);
    if (blank) ++p;
    const char *hours = p;
    if (!TakeDigits(p, 1, blank ? 1 : 2, f.hours)) return false;
    const bool anySeparator = blank || p - hours == 2;
    const char separator = *p++;
    if (separator == '\0' || (separator != ':' && !anySeparator)) return false;
    long seconds = 0, fraction = 0;
    if (!TakeDigits(p, 2, 2, f.minutes)) return false;
    if (*p == separator) {
        ++p;
        if (!TakeDigits(p, 2, 2, seconds)) return false;
        if (*p == '.' && (++p, !TakeDigits(p, 1, kTextField, fraction))) return false;
    }
    return OnlyBlanks(p);
}

// The packed date holds the years 1980 to 2107; every field must name a
// real day and a real minute.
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
    // Texts that do not fit their fields are refused before anything is
    // touched, by their whole length: a NUL inside does not shorten them.
    if (GivenLength(argc, argv, 0) >= kNameField || GivenLength(argc, argv, 1) >= kTextField ||
        GivenLength(argc, argv, 2) >= kTextField) {
        TracePrintf("File name, date or time too long\n");
        ResultWrongCall(retstr);
        return 0;
    }
    char file[kNameField], dateText[kTextField], timeText[kTextField];
    CopyArgument(argc, argv, 0, file, sizeof file);
    CopyArgument(argc, argv, 1, dateText, sizeof dateText);
    CopyArgument(argc, argv, 2, timeText, sizeof timeText);

    // A text that is not one of the forms, a field out of range, or a local
    // time that the clock skips when summer time begins: refused before
    // the file is even opened.
    StampFields fields{};
    FDATE newDate{};
    FTIME newTime{};
    bool valid = !HasNul(argc, argv, 1) && !HasNul(argc, argv, 2) && ReadDate(dateText, fields) &&
                 ReadTime(timeText, fields) && InRange(fields);
    if (valid) {
        Pack(fields, newDate, newTime);
        valid = IsLocalMoment(newDate, newTime);
    }
    if (!valid) {
        AnswerFailure(retstr, "Date or time out of range for %s, rc = %d (%lx)\n", file, ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A name with a NUL names no file; the text before the NUL names
    // another one, which must not be stamped. Refused as the open would
    // refuse a name that is no name, without opening anything.
    if (HasNul(argc, argv, 0)) {
        AnswerFailure(retstr, "Open error for %s, rc = %d (%lx)\n", file, ERROR_INVALID_NAME);
        return 0;
    }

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
