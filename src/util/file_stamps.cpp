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

FTIME ParseTime(char *text) {
    text[2] = '\n';   // whatever stood in the third position
    const long hours = ReadNumber(text);
    const long minutes = ReadNumber(text + 3);
    FTIME t{};
    t.hours = static_cast<uint16_t>(static_cast<unsigned long>(hours) & 0x1F);
    t.minutes = static_cast<uint16_t>(static_cast<unsigned long>(minutes) & 0x3F);
    t.twosecs = 0;
    return t;
}

FDATE ParseDate(char *text) {
    char *monthAt = text;
    char *dayAt = text;
    int separators = 0;
    for (char *p = text; *p; ++p) {
        if (*p != '/' && *p != '-') continue;
        *p = '\n';
        if (++separators == 1) monthAt = p + 1;
        else if (separators == 2) dayAt = p + 1;
    }
    const long day = ReadNumber(dayAt);
    const long month = ReadNumber(monthAt);
    long year = ReadNumber(text);
    if (year < 70) year += 2000;
    else if (year < 100) year += 1900;
    FDATE d{};
    d.day = static_cast<uint16_t>(static_cast<unsigned long>(day) & 0x1F);
    d.month = static_cast<uint16_t>(static_cast<unsigned long>(month) & 0x0F);
    d.year = static_cast<uint16_t>(static_cast<unsigned long>(year - 1980) & 0x7F);
    return d;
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

    const FTIME newTime = ParseTime(timeText);
    const FDATE newDate = ParseDate(dateText);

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
