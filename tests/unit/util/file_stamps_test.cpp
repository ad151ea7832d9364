// KvSetDate through the real interpreter, and the file services beneath it:
// the date and time parsing, the stamps Linux really keeps, the refusals.
#include "frame/entry.h"
#include "platform/files.h"
#include "platform/services.h"
#include "platform/syscalls.h"
#include "rexx_harness.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string NewFile(const std::string &name = "f.txt") {
    const std::string path = TempFolder() + "/" + name;
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs("data", f);
    std::fclose(f);
    return path;
}

std::string Local(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Local time of a zone where the clock skips 02:00 to 03:00 on 27 March
// 2005, for as long as the object lives.
struct BerlinTime {
    std::string saved;
    bool had;
    BerlinTime() {
        const char *old = std::getenv("TZ");
        had = old != nullptr;
        saved = old ? old : "";
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    ~BerlinTime() {
        if (had) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};

// "result | last write | last access" after KvSetDate(path, date, time).
std::string SetDate(const std::string &path, const std::string &date, const std::string &time) {
    RexxOutcome o = RunRexx("return KvSetDate('" + path + "', '" + date + "', '" + time + "')\n");
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return o.result + " | missing";
    return o.result + " | " + Local(st.st_mtime) + " | " + Local(st.st_atime);
}

}  // namespace

TEST(KvSetDate, AcceptedDatesAndTimes) {
    struct Case {
        std::string date, time, stamp;
    } cases[] = {
        {"2005-01-15", "09:30", "2005-01-15 09:30:00"},
        {"05/01/15", "09:30", "2005-01-15 09:30:00"},      // yy/mm/dd, as date('O') gives it
        {"05-01-15", "09:30", "2005-01-15 09:30:00"},
        {"2005/01/15", "09:30", "2005-01-15 09:30:00"},
        {"98/12/31", "23:59", "1998-12-31 23:59:00"},
        {"69-12-31", "23:59", "2069-12-31 23:59:00"},      // 00 to 69 are 20xx
        {"80-01-01", "00:00", "1980-01-01 00:00:00"},      // the first day the packed date holds
        {"2107-12-31", "23:59", "2107-12-31 23:59:00"},    // and its last
        {"2004-02-29", "12:00", "2004-02-29 12:00:00"},
        {"20261222", "10:00", "2026-12-22 10:00:00"},      // yyyymmdd, as date('S') gives it
        {"19800101", "00:00", "1980-01-01 00:00:00"},
        {"2005-01-15", "9:30", "2005-01-15 09:30:00"},     // h:mm
        {"2005-01-15", "7:45", "2005-01-15 07:45:00"},
        {"2005-01-15", "0:00", "2005-01-15 00:00:00"},
        {"2005-01-15", "09:30:45", "2005-01-15 09:30:00"}, // the seconds are not taken
        {"2005-01-15", "9:30:45", "2005-01-15 09:30:00"},
        {"2005-01-15", "23:59:59", "2005-01-15 23:59:00"},
        // Read right before these forms were named, and so kept: separators
        // in any mix, one-digit months and days, blanks before the year;
        // two-digit hours with any one separator, one blank before a
        // one-digit hour.
        {"2005/01-15", "09:30", "2005-01-15 09:30:00"},
        {"2005-01/15", "09:30", "2005-01-15 09:30:00"},
        {"2005-1-5", "09:30", "2005-01-05 09:30:00"},
        {"05/1/15", "09:30", "2005-01-15 09:30:00"},
        {"98-12/1", "09:30", "1998-12-01 09:30:00"},
        {" 2005-01-15", "09:30", "2005-01-15 09:30:00"},
        {"   05/1/15", "09:30", "2005-01-15 09:30:00"},
        {"\t2005-01-15", "09:30", "2005-01-15 09:30:00"},
        {"2005-01-15", "09.30", "2005-01-15 09:30:00"},
        {"2005-01-15", "09h30", "2005-01-15 09:30:00"},
        {"2005-01-15", "09 30", "2005-01-15 09:30:00"},
        {"2005-01-15", "23-59", "2005-01-15 23:59:00"},
        {"2005-01-15", "09.30.45", "2005-01-15 09:30:00"},
        {"2005-01-15", " 9:30", "2005-01-15 09:30:00"},
        {"2005-01-15", " 9.30", "2005-01-15 09:30:00"},
        {"2005-01-15", " 7:45:59", "2005-01-15 07:45:00"},
        {"2005-01-15", "\t0:00", "2005-01-15 00:00:00"},
        // What REXX's own time() and time('L') give: the seconds and their
        // fraction are read for their form only, as the seconds always were.
        {"2005-01-15", "09:30:45.123456", "2005-01-15 09:30:00"},
        {"2005-01-15", "23:59:59.999999", "2005-01-15 23:59:00"},
        {"2005-01-15", "9:30:45.1", "2005-01-15 09:30:00"},
        {"2005-01-15", "09.30.45.5", "2005-01-15 09:30:00"},
        {"2005-01-15", "09:30:60", "2005-01-15 09:30:00"},      // a leap second
        {"2005-01-15", "09:30:99", "2005-01-15 09:30:00"},
        // Blanks behind a date or a time; an empty or blank time is midnight.
        {"2005-01-15 ", "09:30", "2005-01-15 09:30:00"},
        {"2005-01-15  ", "09:30 ", "2005-01-15 09:30:00"},
        {"20050115 ", "09:30:45 ", "2005-01-15 09:30:00"},
        {"05/1/15\t", " 9:30  ", "2005-01-15 09:30:00"},
        {"2005-01-15", "09:30:45.123 ", "2005-01-15 09:30:00"},
        {"2005-01-15", "", "2005-01-15 00:00:00"},
        {"2005-01-15", " ", "2005-01-15 00:00:00"},
        {"2005-01-15", "   \t", "2005-01-15 00:00:00"},
    };
    for (const Case &c : cases) {
        const std::string path = NewFile();
        EXPECT_EQ(SetDate(path, c.date, c.time), "0 | " + c.stamp + " | " + c.stamp) << c.date << " " << c.time;
    }
    // The white space that C's reading of a number skips serves as the one
    // blank before a one-digit hour, and behind a date or a time.
    for (const char *blank : {"'0a'x", "'0d'x", "'0b'x", "'0c'x"}) {
        const std::string path = NewFile();
        const std::string b = blank;
        RexxOutcome o = RunRexx("return KvSetDate('" + path + "', '2005-01-15' || " + b + ", " + b + " || '9:30' || " +
                                b + ")\n");
        struct stat st{};
        stat(path.c_str(), &st);
        EXPECT_EQ(o.result + " " + Local(st.st_mtime), "0 2005-01-15 09:30:00") << blank;
    }
    // The forms that REXX's own date() and time() give now.
    const std::string path = NewFile();
    RexxOutcome o = RunRexx("p = '" + path + "'\n"
                            "return KvSetDate(p, date('S'), time()) KvSetDate(p, date('S'), time('N'))"
                            " KvSetDate(p, date('S'), time('L')) KvSetDate(p, date('O'), time('L'))\n");
    EXPECT_EQ(o.result, "0 0 0 0");
}

namespace {

// Opens of one path, counted through the system-call table.
std::string g_watched;
int g_watchedOpens = 0;
int (*g_realOpen)(const char *, int, mode_t) = nullptr;
int CountingOpen(const char *path, int flags, mode_t mode) {
    if (g_watched == path) ++g_watchedOpens;
    return g_realOpen(path, flags, mode);
}

std::string Contents(const std::string &path) {
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buf[64];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// KvSetDate on a fresh file, which must answer 87 without opening it and
// leave its stamps and contents as they were; "" when it did.
std::string RefusedUntouched(const std::string &date, const std::string &time) {
    const std::string path = NewFile();
    struct stat before{};
    stat(path.c_str(), &before);
    SysRestoreTable();
    g_realOpen = g_sysTable.open;
    g_sysTable.open = CountingOpen;
    g_watched = path;
    g_watchedOpens = 0;
    const std::string outcome = SetDate(path, date, time);
    SysRestoreTable();
    const std::string expected = "87 | " + Local(before.st_mtime) + " | " + Local(before.st_atime);
    std::string fault;
    if (outcome != expected) fault += " answered " + outcome;
    if (g_watchedOpens != 0) fault += " opened the file";
    if (Contents(path) != "data") fault += " changed the contents";
    return fault;
}

}  // namespace

// Every other text is refused (87) before the file is opened: forms that
// were read as something else, and fields out of range, none cut to the
// low bits of its packed field nor carried into another date.
TEST(KvSetDate, OtherTextsAndOutOfRangeFieldsAreRefusedAndTheFileIsUntouched) {
    struct Case {
        std::string date, time;
    } cases[] = {
        // Times: read as 09:00, 09:00, 12:05, 01:00 and 00:00 in the past.
        {"2005-01-15", "0930"}, {"2005-01-15", "9:3"}, {"2005-01-15", "12:5x"}, {"2005-01-15", "1:2:3"},
        {"2005-01-15", "ab:cd"}, {"2005-01-15", "9"}, {"2005-01-15", "09:30:4"},
        {"2005-01-15", "09:30:"}, {"2005-01-15", "9:30am"}, {"2005-01-15", "09:30 x"}, {"2005-01-15", "123:00"},
        {"2005-01-15", "+9:30"}, {"2005-01-15", "9 "}, {"2005-01-15", "09 "},
        // A fraction only behind the seconds, of digits, behind a period.
        {"2005-01-15", "09:30:45."}, {"2005-01-15", "09:30.5"}, {"2005-01-15", "09:30:45,5"},
        {"2005-01-15", "09:30:45.5x"}, {"2005-01-15", "09:30:45.5.5"}, {"2005-01-15", "09:30:45 .5"},
        // Beside the forms with other separators and blanks: a one-digit
        // hour without the blank, two digits or two blanks behind it, the
        // seconds behind another separator.
        {"2005-01-15", "9.30"}, {"2005-01-15", "9 30"}, {"2005-01-15", " 09:30"}, {"2005-01-15", "  9:30"},
        {"2005-01-15", "9 :30"}, {"2005-01-15", "09::30"}, {"2005-01-15", "09.30:45"}, {"2005-01-15", "09:30.45"},
        {"2005-01-15", " 9:3"}, {"2005-01-15", "\t 9:30"},
        // Dates: read as 2005-01-15 and 2000-01-15 in the past.
        {"2005-01-15x", "09:30"}, {"2005-01-15-3", "09:30"}, {"x2005-01-15", "09:30"}, {"2005-01-15 x", "09:30"},
        {"20050115 1", "09:30"},
        {"12", "10:00"}, {"2005 01 15", "09:30"}, {"2005-001-15", "09:30"}, {"2005-01-015", "09:30"},
        {"5-01-15", "09:30"}, {" 20050115", "09:30"}, {"2005.01.15", "09:30"}, {" ", "09:30"},
        {"00000012", "10:00"}, {"2026122", "10:00"}, {"200501015", "10:00"}, {"005-01-15", "10:00"},
        {"2005--01-15", "10:00"}, {"2005-01", "10:00"}, {"", "09:30"}, {"15.01.2005", "09:30"},
        {"999999999999999", "10:00"},
        // Fields out of range.
        {"2005-13-01", "09:30"}, {"2005-17-15", "09:30"},   // 17 would keep its low bits: 1
        {"2005-00-10", "09:30"}, {"2005-01-00", "09:30"},
        {"2005-01-32", "09:30"}, {"2005-01-38", "09:30"},   // 38 would keep 6
        {"2005-02-29", "09:30"}, {"2005-04-31", "09:30"},
        {"2005-01-15", "24:00"}, {"2005-01-15", "33:10"},   // 33 would keep 1
        {"2005-01-15", "12:60"}, {"2005-01-15", "09:70"},   // 70 would keep 6
        {"2005-01-15", "-1:30"}, {"2005-01-15", "09:-5"},
        {"1979-06-01", "10:00"}, {"2108-01-01", "10:00"},   // before and after the packed years
        {"70-01-01", "10:00"},   {"75-06-01", "10:00"},     // two-digit years 70 to 79: 1970 to 1979
        {"79-12-31", "23:59"},   {"1980-00-00", "00:00"},   // once all zero: "leave the stamps"
        {"20261301", "10:00"},   {"20260230", "10:00"},   {"99999999", "10:00"},
    };
    for (const Case &c : cases) EXPECT_EQ(RefusedUntouched(c.date, c.time), "") << c.date << " " << c.time;
}

TEST(KvSetDate, MissingFilesAndWrongCalls) {
    const std::string folder = TempFolder();
    EXPECT_EQ(SetDate(folder + "/none.txt", "2005-01-15", "09:30"), "110 | missing");
    EXPECT_EQ(SetDate(folder + "/no/such/none.txt", "2005-01-15", "09:30"), "3 | missing");
    EXPECT_EQ(SetDate(folder + "/none.txt", "2005-01-15", "9:3"), "87 | missing");   // read before opening
    const std::string path = NewFile();
    struct Case {
        std::string call, expected;
    } cases[] = {
        {"p, '2005-01-15'", "4"},
        {"p, '2005-01-15', '09:30', ''", "4"},
        {"", "4"},
        {"p, '2005-01-15-000000', '09:30'", "4"},            // 16 characters
        {"p, '2005-01-15', '09:30:00.0000000'", "4"},   // 16 characters
        {"copies('x', 256), '2005-01-15', '09:30'", "4"},
        {"copies('x', 255), '2005-01-15', '09:30'", "110"},  // fits the field; no such file
        {"'', '2005-01-15', '09:30'", "110"},
        {", '2005-01-15', '09:30'", "110"},
        {"p, '', ''", "87"},  {"p, , '09:30'", "87"},   // omitted: empty
        {"p, '2005-01-15' || '00'x || 'junk', '09:30'", "87"},   // a NUL inside is no form
        {"p, '2005-01-15', '09:30' || '00'x", "87"},
        {"p, '2005-01-15', ''", "0"},   // an empty time is midnight
        {"p, '2005-01-15', ", "4"},     // Regina passes two arguments
        // Too long by the whole argument, a NUL inside or not.
        {"p, '2005-01-15' || '00'x || 'junkjunk', '09:30'", "4"},
        {"p, '2005-01-15', '09:30' || '00'x || copies(' ', 10)", "4"},
        {"p, '2005-01-15', '09:30:45.1234567'", "4"},
        {"copies('x', 200) || '00'x || copies('x', 55), '2005-01-15', '09:30'", "4"},
    };
    struct stat before{};
    stat(path.c_str(), &before);
    for (const Case &c : cases) {
        RexxOutcome o = RunRexx("p = '" + path + "'\nreturn KvSetDate(" + c.call + ")\n");
        EXPECT_EQ(o.result, c.expected) << c.call;
    }
}

namespace {

// The stamp that the design's reading gave, with the fields packed by their
// low bits: year, month and day by the separators, hours from the start of
// the time, minutes from its fourth character; "" when those bits name no
// real day or minute, or when the fields did not fit their bits at all.
std::string StampByLowBits(const std::string &date, const std::string &time) {
    std::string d = date, t = time;
    for (char &c : d)
        if (c == '/' || c == '-') c = '\n';
    size_t first = d.find('\n'), second = first == std::string::npos ? first : d.find('\n', first + 1);
    const long year0 = std::strtol(d.c_str(), nullptr, 10);
    const long month = std::strtol(first == std::string::npos ? d.c_str() : d.c_str() + first + 1, nullptr, 10);
    const long day = std::strtol(second == std::string::npos ? d.c_str() : d.c_str() + second + 1, nullptr, 10);
    const long year = year0 < 70 ? year0 + 2000 : year0 < 100 ? year0 + 1900 : year0;
    t.resize(16, '\0');
    t[2] = '\n';
    const long hours = std::strtol(t.c_str(), nullptr, 10), minutes = std::strtol(t.c_str() + 3, nullptr, 10);
    const long py = 1980 + ((year - 1980) & 0x7F), pm = month & 0x0F, pd = day & 0x1F;
    const long ph = hours & 0x1F, pmi = minutes & 0x3F;
    if (py != year || pm != month || pd != day || ph != hours || pmi != minutes) return "";
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (py % 4 == 0 && py % 100 != 0) || py % 400 == 0;
    if (pm < 1 || pm > 12 || pd < 1 || pd > (pm == 2 && leap ? 29 : days[pm - 1]) || ph > 23 || pmi > 59) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%04ld-%02ld-%02ld %02ld:%02ld:00", py, pm, pd, ph, pmi);
    return text;
}

}  // namespace

// Over the accepted forms with fields near the edges (those of them that the
// design read right): wherever the fields name a real moment, the stamp is the one
// that reading gave; everywhere else the call is refused and the file kept.
TEST(KvSetDate, InRangeReadingsKeepTheirStampAndNoOtherIsSet) {
    const char *years[] = {"05", "69", "70", "79", "80", "99", "1979", "1980", "2005", "2107", "2108", " 98", "  2004"};
    const char *months[] = {"00", "01", "02", "04", "12", "13", "17", "0", "2", "9"};
    const char *days[] = {"00", "01", "28", "29", "31", "32", "38", "0", "1", "9"};
    const char *times[] = {"09:30", "23:59", "24:00", "33:10", "09:60", "09:70", "00:00", "09:30:45",
                           " 9:30", " 0.59", "23.59", "09h30", "24 00", "09-60", " 9:60", "12.00.30"};
    const std::string path = NewFile();
    int set = 0, refused = 0;
    size_t k = 0;
    for (const char *y : years)
        for (const char *m : months)
            for (const char *d : days) {
                // Separators in every mix, each beside every time.
                const std::string date = std::string(y) + "-/"[k % 2] + m + "-/"[k / 2 % 2] + d;
                const std::string time = times[k++ / 4 % std::size(times)];
                struct stat before{};
                stat(path.c_str(), &before);
                const std::string stamp = StampByLowBits(date, time);
                const std::string expected = stamp.empty()
                                                 ? "87 | " + Local(before.st_mtime) + " | " + Local(before.st_atime)
                                                 : "0 | " + stamp + " | " + stamp;
                ++(stamp.empty() ? refused : set);
                EXPECT_EQ(SetDate(path, date, time), expected) << date << " " << time;
            }
    EXPECT_GT(set, 30);   // both outcomes well covered
    EXPECT_GT(refused, 30);
}

// The name is followed to the file it stands for: the file is stamped, the
// link keeps its own stamps, and a link to nothing is a missing file.
TEST(KvSetDate, SymbolicLinksAreFollowed) {
    const std::string folder = TempFolder();
    const std::string target = NewFile("target.txt");
    ASSERT_EQ(symlink(target.c_str(), (folder + "/link").c_str()), 0);
    ASSERT_EQ(symlink((folder + "/link").c_str(), (folder + "/link2").c_str()), 0);
    ASSERT_EQ(symlink((folder + "/gone.txt").c_str(), (folder + "/dangling").c_str()), 0);
    struct Case {
        std::string name, date, result, stamp;
    } cases[] = {
        {"link", "2005-01-15", "0", "2005-01-15 09:30:00"},
        {"link2", "2006-02-16", "0", "2006-02-16 09:30:00"},
        {"dangling", "2005-01-15", "110", ""},
    };
    for (const Case &c : cases) {
        const std::string link = folder + "/" + c.name;
        struct stat before{};
        ASSERT_EQ(lstat(link.c_str(), &before), 0);
        RexxOutcome o = RunRexx("return KvSetDate('" + link + "', '" + c.date + "', '09:30')\n");
        EXPECT_EQ(o.result, c.result) << c.name;
        struct stat st{}, own{};
        lstat(link.c_str(), &own);
        EXPECT_EQ(own.st_mtime, before.st_mtime) << c.name;
        if (!c.stamp.empty()) {
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(Local(st.st_mtime), c.stamp) << c.name;
        }
    }
    struct stat gone{};
    EXPECT_NE(stat((folder + "/gone.txt").c_str(), &gone), 0);   // nothing was created
}

TEST(KvSetDate, FileHeldOpenForWritingByAnotherProcess) {
    const std::string path = NewFile();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_WRONLY);
        if (write(ready[1], "x", 1) != 1 || fd < 0) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(SetDate(path, "2005-01-15", "09:30").substr(0, 3), "32 ");
    // A date or time refused is refused before the open, writer or not.
    EXPECT_EQ(SetDate(path, "2005-02-30", "09:30").substr(0, 3), "87 ");
    {
        BerlinTime zone;
        EXPECT_EQ(SetDate(path, "2005-03-27", "02:30").substr(0, 3), "87 ");
    }
    // Where no lease may be taken (not the owner, a network file system,
    // leases switched off) the check is skipped and the stamps are set.
    for (int err : {EACCES, EINVAL}) {
        SysRestoreTable();
        SysFailNth(Sys::setlease, 1, err);
        EXPECT_EQ(SetDate(path, "2006-02-16", "10:40"), "0 | 2006-02-16 10:40:00 | 2006-02-16 10:40:00") << err;
        SysRestoreTable();
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // A reader does not stop a deny-write open.
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(SetDate(path, "2005-01-15", "09:30"), "0 | 2005-01-15 09:30:00 | 2005-01-15 09:30:00");
    close(fd);
}

TEST(FileServices, PackedStampsAreCheckedNotNormalised) {
    const std::string path = NewFile();
    HFILE hf = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, nullptr),
              NO_ERROR);
    EXPECT_EQ(action, ULONG{FILE_EXISTED});
    FILESTATUS3 info{};
    ASSERT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info), NO_ERROR);
    EXPECT_EQ(info.cbFile, 4u);
    EXPECT_EQ(DosQueryFileInfo(hf, 2, &info, sizeof info), ERROR_INVALID_LEVEL);
    EXPECT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info - 1), ERROR_BUFFER_OVERFLOW);

    auto set = [&](int y, int mo, int d, int h, int mi, int s2) {
        FILESTATUS3 v = info;
        FDATE date{};
        date.year = static_cast<uint16_t>((y - 1980) & 0x7F);
        date.month = static_cast<uint16_t>((mo) & 0x0F);
        date.day = static_cast<uint16_t>((d) & 0x1F);
        FTIME time{};
        time.hours = static_cast<uint16_t>((h) & 0x1F);
        time.minutes = static_cast<uint16_t>((mi) & 0x3F);
        time.twosecs = static_cast<uint16_t>((s2) & 0x1F);
        v.fdateLastWrite = v.fdateLastAccess = v.fdateCreation = date;
        v.ftimeLastWrite = v.ftimeLastAccess = v.ftimeCreation = time;
        return DosSetFileInfo(hf, FIL_STANDARD, &v, sizeof v);
    };
    struct Case {
        int y, mo, d, h, mi, s2;
        APIRET rc;
    } cases[] = {
        {2000, 2, 29, 0, 0, 0, NO_ERROR},   {2001, 2, 29, 0, 0, 0, ERROR_INVALID_PARAMETER},
        {2000, 12, 31, 23, 59, 29, NO_ERROR}, {2005, 4, 31, 0, 0, 0, ERROR_INVALID_PARAMETER},
        {2005, 1, 1, 0, 0, 30, ERROR_INVALID_PARAMETER}, {2005, 1, 1, 0, 0, 31, ERROR_INVALID_PARAMETER},
        {2005, 0, 1, 0, 0, 0, ERROR_INVALID_PARAMETER}, {1980, 1, 1, 0, 0, 0, NO_ERROR},
        {2107, 12, 31, 23, 59, 29, NO_ERROR},
    };
    for (const Case &c : cases) EXPECT_EQ(set(c.y, c.mo, c.d, c.h, c.mi, c.s2), c.rc) << c.y << "-" << c.mo << "-" << c.d;

    // A stamp whose date and time are both zero stays as it is.
    ASSERT_EQ(set(2010, 6, 15, 8, 0, 5), NO_ERROR);
    FILESTATUS3 v{};
    ASSERT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &v, sizeof v), NO_ERROR);
    EXPECT_EQ(v.ftimeLastWrite.twosecs, 5u);
    v.fdateLastAccess = FDATE{};
    v.ftimeLastAccess = FTIME{};
    v.fdateLastWrite.year = 31;   // 2011
    ASSERT_EQ(DosSetFileInfo(hf, FIL_STANDARD, &v, sizeof v), NO_ERROR);
    ASSERT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &v, sizeof v), NO_ERROR);
    EXPECT_EQ(v.fdateLastWrite.year, 31u);
    EXPECT_EQ(v.fdateLastAccess.year, 30u);
    // Each stamp is checked and set on its own, equal neighbours or not.
    FILESTATUS3 w = v;
    w.fdateLastAccess = w.fdateLastWrite;
    w.ftimeLastAccess = w.ftimeLastWrite;
    w.fdateCreation.month = 13;
    EXPECT_EQ(DosSetFileInfo(hf, FIL_STANDARD, &w, sizeof w), ERROR_INVALID_PARAMETER);
    w.fdateCreation = w.fdateLastWrite;
    w.fdateLastWrite.day = 30;   // 30 June 2011; last access keeps the 15th
    ASSERT_EQ(DosSetFileInfo(hf, FIL_STANDARD, &w, sizeof w), NO_ERROR);
    ASSERT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &v, sizeof v), NO_ERROR);
    EXPECT_EQ(v.fdateLastWrite.day, 30u);
    EXPECT_EQ(v.fdateLastAccess.day, 15u);
    w.fdateLastWrite.month = 2;   // 30 February, behind a creation stamp that is fine
    EXPECT_EQ(DosSetFileInfo(hf, FIL_STANDARD, &w, sizeof w), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    EXPECT_EQ(DosClose(hf), ERROR_INVALID_HANDLE);
}

// The share modes against a descriptor held open (this process's counts as
// any other's): denying writing refuses while a writer is open, denying
// reading while anyone is.
TEST(FileServices, ShareModesAgainstAnOpenDescriptor) {
    const std::string path = NewFile();
    const ULONG modes[] = {OPEN_SHARE_DENYWRITE, OPEN_SHARE_DENYREAD, OPEN_SHARE_DENYREADWRITE, OPEN_SHARE_DENYNONE};
    struct Case {
        int held;   // open flags of the held descriptor, -1 none
        APIRET rc[4];
    } cases[] = {
        {-1, {NO_ERROR, NO_ERROR, NO_ERROR, NO_ERROR}},
        {O_RDONLY, {NO_ERROR, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, NO_ERROR}},
        {O_WRONLY, {ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, NO_ERROR}},
        {O_RDWR, {ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, NO_ERROR}},
    };
    for (const Case &c : cases) {
        const int held = c.held < 0 ? -1 : open(path.c_str(), c.held);
        for (int m = 0; m < 4; ++m) {
            HFILE hf = 0;
            ULONG action = 0;
            const APIRET rc = DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                                      modes[m] | OPEN_ACCESS_READONLY, nullptr);
            EXPECT_EQ(rc, c.rc[m]) << "held " << c.held << " mode " << std::hex << modes[m];
            if (rc == NO_ERROR) DosClose(hf);
        }
        if (held >= 0) close(held);
    }
}

// A local time that the clock skips is refused like any date out of range:
// before the file is opened, so that a missing file answers 87 too.
TEST(KvSetDate, ALocalTimeTheClockSkipsIsRefusedBeforeOpening) {
    BerlinTime zone;
    EXPECT_EQ(RefusedUntouched("2005-03-27", "02:30"), "");
    EXPECT_EQ(RefusedUntouched("05/03/27", "2:00:30"), "");
    EXPECT_EQ(SetDate(TempFolder() + "/none.txt", "2005-03-27", "02:30"), "87 | missing");
    EXPECT_EQ(SetDate(NewFile(), "2005-03-27", "03:30"), "0 | 2005-03-27 03:30:00 | 2005-03-27 03:30:00");
    EXPECT_EQ(SetDate(NewFile(), "2005-03-27", "01:59"), "0 | 2005-03-27 01:59:00 | 2005-03-27 01:59:00");
}

// A local time that occurs twice, in the hour the clock goes back when
// summer time ends, is its first occurrence, in summer time, whatever was
// converted before it.
TEST(KvSetDate, ALocalTimeThatOccursTwiceIsItsSummerTimeMoment) {
    BerlinTime zone;
    std::tm utc{};
    utc.tm_year = 105;
    utc.tm_mon = 9;
    utc.tm_mday = 30;
    utc.tm_min = 30;   // 00:30 UTC is 02:30 summer time (UTC+2); 01:30 UTC the second 02:30
    const time_t summer = timegm(&utc);
    for (const char *before : {"2005-12-01", "2005-07-01", "2005-10-30"}) {
        const std::string path = NewFile();
        ASSERT_EQ(SetDate(path, before, "12:00").substr(0, 2), "0 ") << before;
        EXPECT_EQ(SetDate(path, "2005-10-30", "02:30"), "0 | 2005-10-30 02:30:00 | 2005-10-30 02:30:00") << before;
        struct stat st{};
        stat(path.c_str(), &st);
        EXPECT_EQ(st.st_mtime, summer) << before;
        EXPECT_EQ(st.st_atime, summer) << before;
    }
    // The hours either side are plain.
    const std::string path = NewFile();
    EXPECT_EQ(SetDate(path, "2005-10-30", "03:00"), "0 | 2005-10-30 03:00:00 | 2005-10-30 03:00:00");
    EXPECT_EQ(SetDate(path, "2005-10-30", "01:59"), "0 | 2005-10-30 01:59:00 | 2005-10-30 01:59:00");
}

// Linux names no file with a NUL in it; the text before the NUL names
// another file, which is neither opened nor stamped. A date or time that
// is no form is refused first, as it is before every open.
TEST(KvSetDate, ANameWithANulIsRefusedWithoutOpeningAnything) {
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    const std::string important = NewFile("important");
    struct stat before{};
    stat(important.c_str(), &before);
    struct Case {
        std::string name, date, result;
    } cases[] = {
        {"p || '00'x || '.bak'", "2005-01-15", "123"},
        {"p || '00'x", "2005-01-15", "123"},
        {"'00'x || p", "2005-01-15", "123"},
        {"p || '00'x || '.bak'", "2005-13-15", "87"},
    };
    for (const Case &c : cases) {
        SysRestoreTable();
        g_realOpen = g_sysTable.open;
        g_sysTable.open = CountingOpen;
        g_watched = important;
        g_watchedOpens = 0;
        RexxOutcome o = RunRexx("p = '" + important + "'\nreturn KvSetDate(" + c.name + ", '" + c.date + "', '09:30')\n");
        SysRestoreTable();
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(g_watchedOpens, 0) << c.name;
        struct stat st{};
        stat(important.c_str(), &st);
        EXPECT_EQ(st.st_mtime, before.st_mtime) << c.name;
        EXPECT_EQ(Contents(important), "data") << c.name;
    }
    std::string all;
    for (auto &t : trace.TakeTexts()) all += t + "\n";
    EXPECT_NE(all.find("Open error for " + important + ", rc = 123 (7b)"), std::string::npos) << all;
}

TEST(FileServices, ALocalTimeTheClockSkipsIsRefused) {
    BerlinTime zone;
    const FDATE day{27, 3, 25};
    EXPECT_FALSE(IsLocalMoment(day, FTIME{0, 30, 2}));
    EXPECT_TRUE(IsLocalMoment(day, FTIME{0, 30, 3}));
    EXPECT_FALSE(IsLocalMoment(FDATE{30, 2, 25}, FTIME{0, 0, 12}));
    const std::string path = NewFile();
    HFILE hf = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen(path.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE, nullptr),
              NO_ERROR);
    FILESTATUS3 info{};
    ASSERT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info), NO_ERROR);
    info.fdateCreation = info.fdateLastAccess = info.fdateLastWrite = day;
    info.ftimeCreation = info.ftimeLastAccess = info.ftimeLastWrite = FTIME{0, 30, 2};
    EXPECT_EQ(DosSetFileInfo(hf, FIL_STANDARD, &info, sizeof info), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosClose(hf), NO_ERROR);
}

TEST(KvSetDateTrace, TraceLines) {
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    const std::string folder = TempFolder();
    RunRexx("call KvSetDate '" + folder + "/none', '2005-01-15', '09:30'\n");
    const std::string path = NewFile();
    RunRexx("call KvSetDate '" + path + "', '2005-13-15', '09:30'\n");
    {
        BerlinTime zone;   // in range, but a local time that the clock skips
        RunRexx("call KvSetDate '" + folder + "/none2', '2005-03-27', '02:30'\n");
    }
    std::string all;
    for (auto &t : trace.TakeTexts()) all += t + "\n";
    EXPECT_NE(all.find("Open error for " + folder + "/none, rc = 110 (6e)"), std::string::npos) << all;
    EXPECT_NE(all.find("Date or time out of range for " + path + ", rc = 87 (57)"), std::string::npos) << all;
    EXPECT_NE(all.find("Date or time out of range for " + folder + "/none2, rc = 87 (57)"), std::string::npos)
        << all;
    EXPECT_EQ(all.find("none2, rc = 110"), std::string::npos) << all;
}
