// KvTrace: a script writes its own text to the trace channel.
#include "frame/entry.h"
#include "frame/results.h"
#include "frame/trace.h"

KV_ENTRY(KVTRACE) {
    if (argc != 1) {
        TracePrintf("%s - Number parms: %d\n", name, static_cast<int>(argc));
        ResultWrongCall(retstr);
        return 0;
    }
    // The text is an argument of the format, so its percent signs are plain
    // text. An omitted argument writes an empty line.
    const char *text = ArgText(argc, argv, 0);
    TraceScriptPrintf("%s\n", text ? text : "");
    ResultZero(retstr);
    return 0;
}
